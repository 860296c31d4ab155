# The node's stores: shared utilities, secrets at rest, provider records and the job policy
# (label node-runs).
set(_store ${CMAKE_CURRENT_LIST_DIR}/store)

velmora_test(node_store_util_test LABEL node-runs
  SOURCES ${_store}/util_test.cc
  DEPS velmora_node_lib)

velmora_test(node_store_secrets_test LABEL node-runs
  SOURCES ${_store}/secrets_test.cc
  DEPS velmora_node_lib velmora_test_support)

velmora_test(node_store_providers_test LABEL node-runs
  SOURCES ${_store}/providers_test.cc
  DEPS velmora_node_lib)

velmora_test(node_store_policy_test LABEL node-runs
  SOURCES ${_store}/policy_test.cc
  DEPS velmora_node_lib)
