# Items 10 to 16 of the system services and its hidden selections.
target_sources(mmi_tests PRIVATE test_keys.cpp)
