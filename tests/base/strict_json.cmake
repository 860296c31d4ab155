# Strict JSON reader and declared-order writer.
velmora_test(strict_json_test LABEL proto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/strict_json/reader_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/strict_json/suite_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/strict_json/writer_test.cc
  DEPS velmora_base)
