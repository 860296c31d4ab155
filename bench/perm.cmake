# The shell gate's reading of long command lines: it must stay linear in the line's length.
velmora_bench(perm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm_bench.cc DEPS velmora_perm)
