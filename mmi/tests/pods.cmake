# The pod screens over the fake port, the alias listing's reader fuzzed, and
# on a running unit with the pod master.
target_sources(mmi_tests PRIVATE test_pods.cpp)
saltrune_fuzz_target(NAME fuzz_pod_aliases SOURCES fuzz_pod_aliases.cpp LIBS ConsoleCore
  CORPUS corpus/fuzz_pod_aliases)
add_test(NAME mmi.pods.process COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest -q -p no:cacheprovider
  ${CMAKE_CURRENT_SOURCE_DIR}/process_pods)
set_tests_properties(mmi.pods.process PROPERTIES
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport;SALTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR};POD_MASTER=$<TARGET_FILE:PodMaster>;POINT_DATABASE=$<TARGET_FILE:PointDatabase>;MMI_GWTOOL=$<TARGET_FILE:gwtool>"
  TIMEOUT 300)
