velmora_test(web_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/web/server_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/web/auth_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/web/routes_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/web/chat_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/web/events_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/web/sysstats_test.cc
  DEPS velmora_harness velmora_base)
file(GLOB web_test_asset_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/web/fixtures/assets/*)
velmora_embed(TARGET web_test NAME web_test_assets
  BASE_DIR ${CMAKE_CURRENT_LIST_DIR}/web/fixtures/assets FILES ${web_test_asset_files})
target_include_directories(web_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
