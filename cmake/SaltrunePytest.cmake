# Whole units (fixed semaphore keys, fixed TCP ports) run in network and
# IPC namespaces of their own, so they need no lock against each other:
#   add_test(NAME name COMMAND ${SALTRUNE_ISOLATED} ${SALTRUNE_PYTHON} -m pytest ...)
set(SALTRUNE_ISOLATED unshare --ipc --net ${PROJECT_SOURCE_DIR}/testsupport/isolated)

# A long pytest folder as N CTest entries that run side by side, each a
# share of the folder's tests (testsupport/saltrune_test/shard.py): the
# tests are the same, in N processes instead of one.
#
#   saltrune_pytest_shards(NAME name SHARDS n COMMAND launcher... pytest args...)
#   set_tests_properties(${name_TESTS} PROPERTIES ...)
#
# The entries are name_1 .. name_n and their list is ${name}_TESTS in the
# caller; the caller sets their properties in one call as for one entry.
# The environment must put testsupport on PYTHONPATH.
function(saltrune_pytest_shards)
  cmake_parse_arguments(S "" "NAME;SHARDS" "COMMAND" ${ARGN})
  if(NOT S_NAME OR NOT S_SHARDS OR NOT S_COMMAND)
    message(FATAL_ERROR "saltrune_pytest_shards needs NAME, SHARDS and COMMAND")
  endif()
  set(names)
  foreach(k RANGE 1 ${S_SHARDS})
    add_test(NAME ${S_NAME}_${k} COMMAND ${S_COMMAND} -p saltrune_test.shard --shard=${k}/${S_SHARDS})
    list(APPEND names ${S_NAME}_${k})
  endforeach()
  set(${S_NAME}_TESTS ${names} PARENT_SCOPE)
endfunction()
