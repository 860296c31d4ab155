# The node's run table, restart recovery, event log, console rendering and job intake
# (label node-runs).
set(_runs ${CMAKE_CURRENT_LIST_DIR}/runs)
velmora_test(node_runs_state_test LABEL node-runs
  SOURCES ${_runs}/state_test.cc ${_runs}/render_test.cc ${_runs}/intake_test.cc
  DEPS velmora_node_lib)
