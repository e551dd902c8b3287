# The custom report pages: the page's parts, the screen over the fake port,
# the report file fuzzed, and the pages on a running unit.
target_sources(mmi_tests PRIVATE test_report.cpp)
saltrune_fuzz_target(NAME fuzz_console_report SOURCES fuzz_console_report.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_console_report)
