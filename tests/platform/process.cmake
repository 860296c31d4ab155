velmora_test(process_test LABEL platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process/process_test.cc
  DEPS velmora_platform velmora_base)
