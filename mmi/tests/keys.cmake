# Items 10 to 16 of the system services and its hidden selections.
target_sources(mmi_tests PRIVATE test_keys.cpp)

# The items on a running unit with mosquitto, a modem and a terminal-client
# double, through tmux.
add_test(NAME mmi.keys.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_keys)
set_tests_properties(mmi.keys.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};MMI_DISPLAY_PROBE=$<TARGET_FILE:mmi_display_probe>"
  TIMEOUT 300)

# The port line, the utility entry and the key file over arbitrary bytes.
saltrune_fuzz_target(NAME fuzz_keys_inputs SOURCES fuzz_keys_inputs.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_keys_inputs)
