# The pod screens over the fake port, the alias listing's reader fuzzed, and
# on a running unit with the pod master.
target_sources(mmi_tests PRIVATE test_pods.cpp)
saltrune_fuzz_target(NAME fuzz_pod_aliases SOURCES fuzz_pod_aliases.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_pod_aliases)
