velmora_test(remote_ssh_check_e2e_test LABEL ssh
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_ssh_check_test.cc
  DEPS velmora_harness velmora_test_support)
add_dependencies(remote_ssh_check_e2e_test velmora-worker)
