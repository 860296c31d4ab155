velmora_test(worker_core_test LABEL worker-core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core/kit_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/core/log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/core/options_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/core/settings_test.cc
  DEPS velmora_harness)
