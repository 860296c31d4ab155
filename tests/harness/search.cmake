velmora_test(search_regex_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/search/regex_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools/search/regex_differential_test.cc
  DEPS velmora_harness)

velmora_test(search_walk_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/search/walk_glob_test.cc
  DEPS velmora_harness)

velmora_test(search_grep_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/search/grep_test.cc
  DEPS velmora_harness)

velmora_test(search_reference_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/search/reference_test.cc
  DEPS velmora_harness)

# A short libFuzzer run over the regular expressions (its own clang++-14 build; skipped,
# with the reason printed, where clang++-14 or its fuzzer runtime is missing).
add_test(NAME regex_fuzz
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz regex_fuzz ${PROJECT_BINARY_DIR}/fuzz-regex 30)
velmora_test_label(regex_fuzz_label ${CMAKE_CURRENT_LIST_DIR}/tools/search)
set_tests_properties(regex_fuzz PROPERTIES LABELS ${regex_fuzz_label} SKIP_RETURN_CODE 77 TIMEOUT 900)

velmora_test(search_prefilter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/search/prefilter_test.cc
  DEPS velmora_harness)
