# The grep and glob tools against ripgrep, GNU grep and fd on a generated tree; with --real,
# grep against single-threaded ripgrep on a copy of the system's headers and Python sources.
velmora_bench(search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/search/search_bench.cc DEPS velmora_harness)
