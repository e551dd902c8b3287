# The custom report pages: the page's parts, the screen over the fake port,
# the report file fuzzed, and the pages on a running unit.
target_sources(mmi_tests PRIVATE test_report.cpp)
saltrune_fuzz_target(NAME fuzz_console_report SOURCES fuzz_console_report.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_console_report)
add_test(NAME mmi.report.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_report)
set_tests_properties(mmi.report.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};MMI_DISPLAY_PROBE=$<TARGET_FILE:mmi_display_probe>"
  TIMEOUT 300)
