velmora_test(tree_guard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tree_guard_test.cc
  DEPS velmora_platform velmora_base velmora_test_support)
