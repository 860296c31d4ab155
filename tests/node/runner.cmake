# Runs of jobs through the fake worker and the real one (label node-runs).
set(_runner ${CMAKE_CURRENT_LIST_DIR}/runner)

velmora_test(node_runs_test LABEL node-runs
  SOURCES ${_runner}/launch_test.cc ${_runner}/output_test.cc ${_runner}/control_test.cc
          ${_runner}/sandbox_test.cc ${_runner}/process_watch_test.cc
  DEPS velmora_node_lib)

velmora_test(node_runs_worker_test LABEL node-runs
  SOURCES ${_runner}/real_worker_test.cc
  DEPS velmora_node_lib velmora_base)
add_dependencies(node_runs_worker_test velmora-worker)
