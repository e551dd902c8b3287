# The point trend and the hand-made Modbus polls: frames, statistics and
# dialogues over the fake port, the reply parse fuzzed, and on a running
# unit with a Modbus RTU device on a serial line.
target_sources(mmi_tests PRIVATE test_tools.cpp)
saltrune_fuzz_target(NAME fuzz_console_tools SOURCES fuzz_console_tools.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_console_tools)
add_test(NAME mmi.tools.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_tools)
set_tests_properties(mmi.tools.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};MMI_DISPLAY_PROBE=$<TARGET_FILE:mmi_display_probe>;GWTOOL=$<TARGET_FILE:gwtool>"
  TIMEOUT 300)
