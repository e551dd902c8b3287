# The task diagnostics' kinds of modules: their files and statistics.
target_sources(ConsoleCore PRIVATE tasks_stats.cpp)
