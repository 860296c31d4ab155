velmora_test(agent_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/agent/compact_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent/exec_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent/failure_kind_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent/loop_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent/model_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent/session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/agent/system_prompt_test.cc
  DEPS velmora_harness velmora_base)
