velmora_test(remote_web_test LABEL search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote/web_test.cc
  DEPS velmora_harness)

velmora_test(remote_ssh_test LABEL ssh
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote/ssh_config_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote/ssh_tool_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote/ssh_check_test.cc
  DEPS velmora_harness)
