# The background supervisor, its files, the status snapshot and start at login and boot.
velmora_test(supervisor_test LABEL supervisor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor/state_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/supervisor/log_writer_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/supervisor/snapshot_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/supervisor/startup_test.cc
  DEPS velmora_app_supervisor velmora_core velmora_platform velmora_base velmora_test_support)

# The real `velmora-node-app --background` beside stub daemons.
velmora_test(supervisor_run_test LABEL supervisor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor/run_test.cc
  DEPS velmora_app_supervisor velmora_core velmora_platform velmora_base velmora_test_support)
add_dependencies(supervisor_run_test velmora-node-app)
