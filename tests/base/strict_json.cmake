# Strict JSON reader and declared-order writer.
velmora_test(strict_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/strict_json_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/strict_json_suite_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/strict_json_writer_test.cc
  DEPS velmora_base)
