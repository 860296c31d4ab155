# Confinement of commands by the kernel (Landlock and seccomp, else bubblewrap), started
# here and through the tree guard.
velmora_test(confinement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/confinement_test.cc
  DEPS velmora_platform velmora_base)

# The network of a confined child's own: its loopback, what of the machine it cannot reach,
# the count of its sends beyond it, and the socket ban where the kernel refuses it.
velmora_test(own_network_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/own_network_test.cc
  DEPS velmora_platform velmora_base)

# The mounts of a confined child's own namespace: folders pinned in place, paths kept
# read-only below them, shared folders written through a layer of the child's own.
velmora_test(confine_mounts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/confine_mounts_test.cc
  DEPS velmora_platform velmora_base)
