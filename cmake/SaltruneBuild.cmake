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

# Test programs' own sources at -O0: they are mostly gtest bodies, whose
# code generation is the larger part of the build's time (a quarter to a
# third less than at -O1); the code under test keeps the build's
# optimisation in its libraries.
set(SALTRUNE_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation of the test programs' own sources")

# The C++ library linked statically into the runtime, which exports it, and
# into every program that links the runtime: such a process maps no
# libstdc++.so, libm or the library's relocated tables twice, and its one
# copy of the library is the runtime's (a program's own archive members add
# only what the runtime lacks). A program that also links another C++
# shared library (the benchmark library) keeps libstdc++.so, and so do the
# sanitizer, coverage and fuzz builds, whose runtimes interpose the
# library's allocation calls. The GCC support library comes along (no
# libgcc_s.so and its relocated pages), and these objects are bound at load
# (-z now): lazy binding's resolver frames deepen every thread's stack.
option(SALTRUNE_STATIC_CXX "Link the C++ library into the runtime and the programs that link it" ON)
set(saltrune_static_cxx ${SALTRUNE_STATIC_CXX})
if(SALTRUNE_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   OR "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize|--coverage|-fprofile")
  set(saltrune_static_cxx OFF)
endif()
set(SALTRUNE_STATIC_CXX_ON ${saltrune_static_cxx} CACHE INTERNAL "")
set(SALTRUNE_STATIC_CXX_FLAGS -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,-z,now)

# True in out when target t reaches ModRuntime through its link libraries
# and no C++ shared library of the system's (benchmark::).
function(saltrune_links_runtime t out)
  set(seen)
  set(todo ${t})
  set(runtime FALSE)
  while(todo)
    list(POP_FRONT todo cur)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" cur "${cur}")
    if(cur IN_LIST seen OR cur MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen ${cur})
    if(cur MATCHES "^benchmark::")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
    if(cur STREQUAL "ModRuntime")
      set(runtime TRUE)
    endif()
    if(NOT TARGET ${cur})
      continue()
    endif()
    get_target_property(type ${cur} TYPE)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(prop STREQUAL "LINK_LIBRARIES" AND type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(libs ${cur} ${prop})
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${runtime} PARENT_SCOPE)
endfunction()

function(saltrune_link_cxx_with_runtime targets)
  if(NOT SALTRUNE_STATIC_CXX_ON)
    return()
  endif()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(imported OR NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    saltrune_links_runtime(${t} yes)
    if(yes)
      target_link_options(${t} PRIVATE ${SALTRUNE_STATIC_CXX_FLAGS})
    endif()
  endforeach()
endfunction()

function(saltrune_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    saltrune_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list, when every target exists;
# it also links the programs' C++ library (above), which needs them all.
function(saltrune_tune_test_targets)
  saltrune_collect_targets(${CMAKE_SOURCE_DIR} targets)
  saltrune_link_cxx_with_runtime("${targets}")
  if(NOT SALTRUNE_TEST_OPTIMIZE)
    return()
  endif()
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
