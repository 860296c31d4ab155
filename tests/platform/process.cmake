velmora_test(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc
  DEPS velmora_platform velmora_base)
