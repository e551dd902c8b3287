# libFuzzer targets. A fuzz build (SALTRUNE_FUZZ=ON, clang) instruments every
# target it builds, the runtime library included, so coverage and the
# sanitizers see the shared code a parser calls; undefined behaviour stops
# the run at its first report.
#
#   saltrune_fuzz_target(NAME name SOURCES src... [LIBS lib...] [INCLUDES dir...] CORPUS dir)
#
# CORPUS is the seed corpus kept in the repository. Every target and its
# corpus are listed in <build>/fuzz_targets.txt ("name<TAB>exe<TAB>corpus"),
# which scripts/test walks.
if(SALTRUNE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(SALTRUNE_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
  file(WRITE ${SALTRUNE_FUZZ_LIST} "")
endif()

function(saltrune_fuzz_target)
  if(NOT SALTRUNE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "saltrune_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "fuzz target ${F_NAME}: no seed corpus at ${F_CORPUS}")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  if(F_LIBS)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  endif()
  if(F_INCLUDES)
    target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  endif()
  file(APPEND ${SALTRUNE_FUZZ_LIST} "${F_NAME}\t${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}\t${F_CORPUS}\n")
endfunction()
