# Confinement of commands by the kernel (Landlock and seccomp, else bubblewrap), started
# here and through the tree guard.
velmora_test(confinement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/confinement_test.cc
  DEPS velmora_platform velmora_base)
