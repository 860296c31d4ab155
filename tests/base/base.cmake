velmora_test(base_test LABEL base
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cc ${CMAKE_CURRENT_LIST_DIR}/file_io_test.cc
  DEPS velmora_base)
