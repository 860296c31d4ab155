# Model providers: the HTTP client, the request transport, both wire formats and the
# provider selection, tested against tests/peers/fake_provider.py.
set(provider_test_dir ${CMAKE_CURRENT_LIST_DIR}/provider)

velmora_test(provider_http_client_test
  SOURCES ${provider_test_dir}/http_client_test.cc
  DEPS velmora_http)

velmora_test(provider_test
  SOURCES ${provider_test_dir}/transport_test.cc
          ${provider_test_dir}/anthropic_test.cc
          ${provider_test_dir}/openai_test.cc
          ${provider_test_dir}/select_test.cc
          ${provider_test_dir}/wire_cases_test.cc
          ${provider_test_dir}/limits_test.cc
          ${provider_test_dir}/request_body_test.cc
  DEPS velmora_harness velmora_test_support)
target_include_directories(provider_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The fake's streams read by the official client libraries must give the same blocks.
find_program(VELMORA_NODE node)
if(VELMORA_NODE)
  add_test(NAME provider_sdk_parse
    COMMAND ${VELMORA_NODE} ${PROJECT_SOURCE_DIR}/tests/peers/sdk_parse.mjs
            ${provider_test_dir}/stream_cases.json)
  velmora_test_label(sdk_parse_label ${provider_test_dir})
  set_tests_properties(provider_sdk_parse PROPERTIES LABELS ${sdk_parse_label} TIMEOUT 120
    SKIP_RETURN_CODE 77)
else()
  message(STATUS "node not found: the provider_sdk_parse test is left out")
endif()
