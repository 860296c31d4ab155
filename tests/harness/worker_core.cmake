velmora_test(worker_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kit_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/options_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ui_test.cc
  DEPS velmora_harness)
