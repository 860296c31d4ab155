# parse_to_node on a 10 MiB job message against nlohmann::json::parse of the same text.
velmora_bench(proto_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_bench.cc DEPS velmora_core)
