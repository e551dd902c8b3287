# The custom report pages: the page's pure parts and the screen.
target_sources(ConsoleCore PRIVATE report_page.cpp)
