velmora_test(web_serve_test LABEL web
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_serve_test.cc
  DEPS velmora_base velmora_platform velmora_test_support)
add_dependencies(web_serve_test velmora-worker)
