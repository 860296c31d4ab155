# The node's links (label node-link).
set(_link ${CMAKE_CURRENT_LIST_DIR}/link)
add_library(velmora_link_test_support STATIC ${_link}/process.cc ${_link}/fake_server.cc)
target_compile_options(velmora_link_test_support PRIVATE ${VELMORA_WARNINGS})
target_include_directories(velmora_link_test_support PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(velmora_link_test_support PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(velmora_link_test_support PUBLIC velmora_base GTest::gtest)

velmora_test(node_link_transport_test
  SOURCES ${_link}/transport_test.cc
  DEPS velmora_node_lib velmora_link_test_support)

velmora_test(node_link_edges_test
  SOURCES ${_link}/link_edges_test.cc
  DEPS velmora_node_lib velmora_link_test_support)

velmora_test(node_link_tls_test
  SOURCES ${_link}/tls_test.cc
  DEPS velmora_node_lib velmora_link_test_support)
