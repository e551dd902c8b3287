# The point-database screens' forms and parsers.
target_sources(ConsoleCore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rtdb_forms.cpp)
