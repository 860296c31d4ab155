velmora_test(worker_cli_test LABEL worker-core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_cli_test.cc
  DEPS velmora_base velmora_platform velmora_test_support)
add_dependencies(worker_cli_test velmora-worker)

velmora_test(worker_run_test LABEL e2e-worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_run_test.cc
  DEPS velmora_base velmora_test_support)
add_dependencies(worker_run_test velmora-worker)

velmora_test(worker_terminal_test LABEL e2e-worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_terminal_test.cc
  DEPS velmora_base velmora_test_support)
add_dependencies(worker_terminal_test velmora-worker)

velmora_test(worker_mcp_orphan_test LABEL e2e-worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_mcp_orphan_test.cc
  DEPS velmora_base velmora_platform velmora_test_support)
add_dependencies(worker_mcp_orphan_test velmora-worker)

velmora_test(worker_background_test LABEL e2e-worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_background_test.cc
  DEPS velmora_base velmora_platform velmora_test_support)
add_dependencies(worker_background_test velmora-worker velmora-run-shepherd)
