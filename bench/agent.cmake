velmora_bench(agent_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cc DEPS velmora_harness)
# The worker's CPU per step after 800 steps beside that after 10, with default compaction.
velmora_bench(agent_steps_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_steps.cc DEPS velmora_harness)
