velmora_test(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc
  DEPS velmora_platform velmora_base)
# Whether children may be forked: only where a sanitizer must follow them.
if(VELMORA_SANITIZE OR VELMORA_SANITIZE_THREAD)
  target_compile_definitions(process_test PRIVATE VELMORA_TEST_SANITIZED=1)
endif()
# Descriptors received over a socket: what is kept, what is let go, what is said of it.
velmora_test(fd_passing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fd_passing_test.cc
  DEPS velmora_platform velmora_base velmora_test_support)
