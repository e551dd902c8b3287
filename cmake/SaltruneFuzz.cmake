# libFuzzer targets. A fuzz build (SALTRUNE_FUZZ=ON, clang) instruments every
# target it builds, the runtime library and every static library a target
# links included, so coverage and the sanitizers see the shared code a parser
# calls; undefined behaviour stops the run at its first report.
#
#   saltrune_fuzz_target(NAME name SOURCES src... [LIBS lib...] [INCLUDES dir...] CORPUS dir)
#
# CORPUS is the seed corpus kept in the repository (relative to the calling
# folder or absolute). Every target and its corpus are listed in
# <build>/fuzz_targets.txt ("name<TAB>exe<TAB>corpus"), which scripts/test
# walks; the target fuzz_all builds them all.
if(SALTRUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SALTRUNE_FUZZ needs clang (CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Directory-wide, before any subsystem joins: the options reach every
  # library and program of the build, not only the fuzz targets' own files.
  # -O1 with line tables (the build's debug flag), as fuzzing builds
  # usually are: the runs need the sanitizers' checks more than -O2's
  # speed, and -O1 compiles the instrumented code much faster.
  add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(SALTRUNE_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
  file(WRITE ${SALTRUNE_FUZZ_LIST} "")
  add_custom_target(fuzz_all)
endif()

function(saltrune_fuzz_target)
  if(NOT SALTRUNE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "saltrune_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${F_NAME}: no seed corpus at ${corpus}")
  endif()
  file(GLOB seeds ${corpus}/*)
  if(NOT seeds)
    message(FATAL_ERROR "fuzz target ${F_NAME}: the seed corpus ${corpus} is empty")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  if(F_LIBS)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  endif()
  if(F_INCLUDES)
    target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  endif()
  # The program lands in the calling folder's binary directory (no target
  # of this build sets an output directory of its own).
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(fuzz_all ${F_NAME})
  file(APPEND ${SALTRUNE_FUZZ_LIST} "${F_NAME}\t${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}\t${corpus}\n")
endfunction()
