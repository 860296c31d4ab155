# The daemon's state: the run table, restart recovery, the run's sink into the table
# (label node-state).
set(_state ${CMAKE_CURRENT_LIST_DIR}/state)

velmora_test(node_state_test
  SOURCES ${_state}/state_test.cc
  DEPS velmora_node_lib)
