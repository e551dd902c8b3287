# The point-database screens over the fake port, their reply forms fuzzed.
target_sources(mmi_tests PRIVATE test_rtdb.cpp)
saltrune_fuzz_target(NAME fuzz_rtdb_forms SOURCES fuzz_rtdb_forms.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_rtdb_forms)

# The screens on a running unit through tmux.
add_test(NAME mmi.rtdb.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_rtdb)
set_tests_properties(mmi.rtdb.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};MMI_DISPLAY_PROBE=$<TARGET_FILE:mmi_display_probe>"
  TIMEOUT 300)
