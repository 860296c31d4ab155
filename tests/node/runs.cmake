# Runs of jobs through the fake worker and the real one, console rendering, the event line
# relay and the files written for the worker (label node-runs).
set(_runs ${CMAKE_CURRENT_LIST_DIR}/runs)

velmora_test(node_runs_test
  SOURCES ${_runs}/launch_test.cc ${_runs}/output_test.cc ${_runs}/control_test.cc
          ${_runs}/sandbox_test.cc ${_runs}/process_watch_test.cc
  DEPS velmora_node_lib)
add_dependencies(node_runs_test velmora-run-shepherd)

velmora_test(node_runs_worker_test
  SOURCES ${_runs}/real_worker_test.cc
  DEPS velmora_node_lib velmora_base velmora_test_support)
add_dependencies(node_runs_worker_test velmora-worker)

velmora_test(node_runs_render_test
  SOURCES ${_runs}/render_test.cc ${_runs}/event_line_test.cc
  DEPS velmora_node_lib velmora_test_support)

velmora_test(node_worker_files_test
  SOURCES ${_runs}/worker_files_test.cc
  DEPS velmora_node_lib)
