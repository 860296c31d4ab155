# The background supervisor, its files and the status snapshot.
velmora_test(supervisor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor/state_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/supervisor/log_writer_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/supervisor/snapshot_test.cc
  DEPS velmora_app_supervisor velmora_core velmora_platform velmora_base velmora_test_support)

# The real `velmora-node-app --background` beside stub daemons.
velmora_test(supervisor_run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor/run_test.cc
  DEPS velmora_app_supervisor velmora_core velmora_platform velmora_base velmora_test_support)
add_dependencies(supervisor_run_test velmora-node-app)
