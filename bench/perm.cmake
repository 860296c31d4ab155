# The shell gate's reading of long command lines: it must stay linear in the line's length.
velmora_bench(perm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm_bench.cc DEPS velmora_perm)

# An allowed "git status" decision against "git status" itself, in a small repository and in
# one with 30 submodules.
velmora_bench(git_decision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/git_decision_bench.cc
  DEPS velmora_perm)

# One process's decisions on a git line timed one by one, for bench/git_decision_cost.sh
# (which builds the same file against an older tree too).
velmora_bench(git_decide SOURCES ${CMAKE_CURRENT_LIST_DIR}/git_decide.cc DEPS velmora_perm)
