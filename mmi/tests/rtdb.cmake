# The point-database screens over the fake port, their reply forms fuzzed.
target_sources(mmi_tests PRIVATE test_rtdb.cpp)
saltrune_fuzz_target(NAME fuzz_rtdb_forms SOURCES fuzz_rtdb_forms.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_rtdb_forms)
