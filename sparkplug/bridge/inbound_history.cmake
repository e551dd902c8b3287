# Inbound commands (host state, node and device commands) and the history
# replay of the store-and-forward files, part of SparkplugBridgeCore.
target_sources(SparkplugBridgeCore PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/inbound.cpp ${CMAKE_CURRENT_SOURCE_DIR}/history.cpp)

if(SALTRUNE_BUILD_TESTS)
  add_executable(spb_inbound_tests tests/test_inbound.cpp)
  target_link_libraries(spb_inbound_tests PRIVATE SparkplugBridgeCore GTest::gtest_main)
  target_link_libraries(spb_inbound_tests PRIVATE saltrune_testsupport)
  target_include_directories(spb_inbound_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(spb_inbound_tests PRIVATE
    SPB_INBOUND_PAYLOADS="${CMAKE_CURRENT_SOURCE_DIR}/tests/test_inbound_payloads.txt")
  gtest_discover_tests(spb_inbound_tests TEST_PREFIX spb_inbound_tests. DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  # The payload table of those tests against node's own encoder.
  add_test(NAME spb_inbound_tests.payloads_from_node
    COMMAND ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_inbound_payloads.py)
  set_tests_properties(spb_inbound_tests.payloads_from_node PROPERTIES
    ENVIRONMENT "SPARKPLUG_NODE_DIR=${PROJECT_SOURCE_DIR}/sparkplug/tests/node" TIMEOUT 120)

  # The real bridge taking host commands, host states and a history request
  # from mosquitto, on the bridge's process-test site.
  saltrune_pytest_shards(NAME spb_inbound_process_tests SHARDS 2
    COMMAND unshare --ipc ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/process_inbound)
  set_tests_properties(${spb_inbound_process_tests_TESTS} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SPB_BRIDGE=$<TARGET_FILE:SparkplugBridge>;POINT_DATABASE=$<TARGET_FILE:PointDatabase>;SPARKPLUG_PB2_DIR=${SPARKPLUG_PB2_DIR};SPARKPLUG_NODE_DIR=${PROJECT_SOURCE_DIR}/sparkplug/tests/node"
    TIMEOUT 600)

  add_executable(spb_history_tests tests/test_history.cpp)
  target_link_libraries(spb_history_tests PRIVATE SparkplugBridgeCore saltrune_testsupport GTest::gtest_main)
  target_include_directories(spb_history_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  gtest_discover_tests(spb_history_tests TEST_PREFIX spb_history_tests. DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# Topic and payload through the pre-check, the decoder and the command
# handling; CSV file bytes through the search and the replay.
saltrune_fuzz_target(NAME fuzz_spb_inbound
  SOURCES tests/fuzz_spb_inbound.cpp
  LIBS SparkplugBridgeCore saltrune_testsupport
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
  CORPUS tests/corpus/fuzz_spb_inbound)
saltrune_fuzz_target(NAME fuzz_spb_history
  SOURCES tests/fuzz_spb_history.cpp
  LIBS SparkplugBridgeCore saltrune_testsupport
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
  CORPUS tests/corpus/fuzz_spb_history)
