# The node's session costs: open_node taking back 1,000 held runs of 1,000 events; the time
# from a signed job's arrival to its worker's start and from a worker line to the link
# (in process, over an in-memory link); and an idle connected daemon's CPU and memory over
# 60 s against the fake server.
velmora_bench(node_session_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_session/node_session_bench.cc
          ${PROJECT_SOURCE_DIR}/tests/node/link/process.cc
  DEPS velmora_node_lib)
target_include_directories(node_session_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(node_session_bench velmora-node)
