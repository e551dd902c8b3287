# The task diagnostics: kinds, files and statistics as text, and the screen
# over the fake port.
target_sources(mmi_tests PRIVATE test_tasks.cpp)
