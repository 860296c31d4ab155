# The node's stores: file writes, secrets at rest, provider records and the job policy
# (label node-store).
set(_store ${CMAKE_CURRENT_LIST_DIR}/store)

velmora_test(node_store_files_test
  SOURCES ${_store}/files_test.cc
  DEPS velmora_node_lib)

velmora_test(node_store_secrets_test
  SOURCES ${_store}/secrets_test.cc
  DEPS velmora_node_lib velmora_test_support)

velmora_test(node_store_providers_test
  SOURCES ${_store}/providers_test.cc
  DEPS velmora_node_lib)

velmora_test(node_store_policy_test
  SOURCES ${_store}/policy_test.cc
  DEPS velmora_node_lib)
