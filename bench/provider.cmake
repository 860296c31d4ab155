# A streamed reply of 10,000 small deltas from the fake provider: time to the first text
# piece and delta throughput of the Anthropic-style and OpenAI-compatible clients,
# against `curl -N` reading the same stream.
velmora_bench(provider_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider/provider_bench.cc
  DEPS velmora_harness)
target_include_directories(provider_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
