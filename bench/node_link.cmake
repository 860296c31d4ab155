# The node's links against the fake server: CPU cost of an idle WebSocket link over 10 s
# (recv in 200 ms steps, as the session does) and the round-trip time of one message over
# WebSocket and over long-polling.
velmora_bench(node_link_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_link/node_link_bench.cc
          ${PROJECT_SOURCE_DIR}/tests/node/link/process.cc
  DEPS velmora_node_lib)
target_include_directories(node_link_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
