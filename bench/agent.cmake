velmora_bench(agent_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cc DEPS velmora_harness)
