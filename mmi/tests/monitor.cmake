# The log monitor, the MQTT status and the dial-backup screens.
target_sources(mmi_tests PRIVATE test_monitor.cpp)
