# The log monitor, the MQTT status and the dial-backup screens.
target_sources(mmi_tests PRIVATE test_monitor.cpp)
saltrune_fuzz_target(NAME fuzz_monitor_status SOURCES fuzz_monitor_status.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_monitor_status)
