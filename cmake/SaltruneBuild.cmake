# How the build compiles: the compiler cache, the debug-information level
# and the optimisation of test programs. Included before any subsystem.
#
# Compiler cache: where ccache is installed every compile goes through it,
# with one cache for every build of the project on this machine (release and
# fuzz builds, a developer's and CI's), in SALTRUNE_CCACHE_DIR (default
# ~/.cache/saltrune/ccache). Paths are hashed relative to the source folder,
# so a second clone in another folder hits what the first one compiled. The
# sloppiness lets precompiled headers be cached (the header is made during
# the build, just before the sources that use it).
option(SALTRUNE_CCACHE "Compile through ccache when it is installed" ON)
set(SALTRUNE_CCACHE_SIZE "6G" CACHE STRING "Size bound of the compiler cache")
if(SALTRUNE_CCACHE)
  find_program(SALTRUNE_CCACHE_PROGRAM ccache)
  if(SALTRUNE_CCACHE_PROGRAM)
    if(DEFINED ENV{SALTRUNE_CCACHE_DIR})
      set(saltrune_ccache_dir $ENV{SALTRUNE_CCACHE_DIR})
    elseif(DEFINED ENV{HOME})
      set(saltrune_ccache_dir $ENV{HOME}/.cache/saltrune/ccache)
    else()
      set(saltrune_ccache_dir /var/tmp/saltrune-ccache)
    endif()
    set(saltrune_launcher env CCACHE_DIR=${saltrune_ccache_dir} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${SALTRUNE_CCACHE_SIZE} CCACHE_COMPRESS=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${SALTRUNE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${saltrune_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${saltrune_launcher})
    # For scripts/test's hit report.
    set(SALTRUNE_CCACHE_PATH ${saltrune_ccache_dir} CACHE INTERNAL "")
    message(STATUS "Compiler cache: ${saltrune_ccache_dir}")
  else()
    set(SALTRUNE_CCACHE_PATH "" CACHE INTERNAL "")
  endif()
else()
  set(SALTRUNE_CCACHE_PATH "" CACHE INTERNAL "")
endif()

# Line tables only by default: backtraces, gdb and the sanitizers' reports
# keep file and line, at about a quarter less compile time and a sixth of
# the object size of full debug information. -DSALTRUNE_DEBUG_INFO=-g for more.
set(SALTRUNE_DEBUG_INFO "-g1" CACHE STRING "Debug-information flag of the build types that have one")
foreach(lang C CXX)
  foreach(cfg RELWITHDEBINFO DEBUG)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1${SALTRUNE_DEBUG_INFO}\\2" flags "${CMAKE_${lang}_FLAGS_${cfg}}")
    set(CMAKE_${lang}_FLAGS_${cfg} "${flags}")
  endforeach()
endforeach()

# Test programs' own sources at -O1: they are mostly gtest bodies, whose
# code generation is the larger part of the build's time at -O2; the code
# under test keeps the build's optimisation in its libraries.
set(SALTRUNE_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation of the test programs' own sources")

function(saltrune_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    saltrune_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list, when every target exists.
function(saltrune_tune_test_targets)
  if(NOT SALTRUNE_TEST_OPTIMIZE)
    return()
  endif()
  saltrune_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::")
      target_compile_options(${t} PRIVATE ${SALTRUNE_TEST_OPTIMIZE})
    endif()
  endforeach()
endfunction()
