# The platform kit: running a child to its end, the user's home and name, guarded threads.
velmora_test(run_child_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_child_test.cc
  DEPS velmora_platform velmora_base)
# The test sees every signal the runner sends: a child cannot count them itself, as a second
# SIGTERM that comes before it took the first merges with it.
target_link_options(run_child_test PRIVATE LINKER:--wrap=kill LINKER:--wrap=killpg)
velmora_test(platform_kit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_thread_test.cc
  DEPS velmora_platform velmora_base velmora_test_support)
