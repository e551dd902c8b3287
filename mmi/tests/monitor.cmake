# The log monitor, the MQTT status and the dial-backup screens.
target_sources(mmi_tests PRIVATE test_monitor.cpp)
saltrune_fuzz_target(NAME fuzz_monitor_status SOURCES fuzz_monitor_status.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_monitor_status)

# The status screens on a running unit with a mosquitto of its own.
add_test(NAME mmi.monitor.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_monitor)
set_tests_properties(mmi.monitor.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};MMI_DISPLAY_PROBE=$<TARGET_FILE:mmi_display_probe>"
  TIMEOUT 300)
