velmora_test(remote_web_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/web_test.cc
  DEPS velmora_harness)

# Runs apart from tools: it starts a real sshd peer per test, which the sanitizer build
# leaves out with the other whole-program labels.
velmora_test(remote_ssh_test LABEL ssh
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/ssh_config_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools/ssh_tool_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools/ssh_check_test.cc
  DEPS velmora_harness)
