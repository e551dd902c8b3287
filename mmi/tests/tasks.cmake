# The task diagnostics: kinds, files and statistics as text, and the screen
# over the fake port.
target_sources(mmi_tests PRIVATE test_tasks.cpp)
saltrune_fuzz_target(NAME fuzz_task_stats SOURCES fuzz_task_stats.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_task_stats)

# Task Diags and System Resources on a running unit with the automation
# processor.
add_test(NAME mmi.tasks.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_tasks)
set_tests_properties(mmi.tasks.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};MMI_DISPLAY_PROBE=$<TARGET_FILE:mmi_display_probe>"
  TIMEOUT 300)
