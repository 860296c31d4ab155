velmora_test(search_regex_test LABEL search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/regex_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/search/regex_differential_test.cc
  DEPS velmora_harness)

velmora_test(search_walk_test LABEL search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/walk_glob_test.cc
  DEPS velmora_harness)

velmora_test(search_grep_test LABEL search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/grep_test.cc
  DEPS velmora_harness)

velmora_test(search_reference_test LABEL search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/reference_test.cc
  DEPS velmora_harness)
