velmora_test(remote_web_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/web_test.cc
  DEPS velmora_harness)
# Linked as the worker is, so that its fetches over https:// go through the TLS library
# loaded on demand (the address sanitizer build keeps the plain link, as for the worker).
if(NOT VELMORA_SANITIZE)
  set_target_properties(remote_web_test PROPERTIES VELMORA_TLS_ON_DEMAND ON)
endif()

# Runs apart from tools: it starts a real sshd peer per test, which the sanitizer build
# leaves out with the other whole-program labels.
velmora_test(remote_ssh_test LABEL ssh
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/ssh_config_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools/ssh_tool_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools/ssh_check_test.cc
  DEPS velmora_harness)
