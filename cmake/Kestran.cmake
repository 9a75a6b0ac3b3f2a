# Helpers shared by the folders' CMakeLists.txt files.

# kestran_library(NAME DIRS dir... [LINK lib...])
# A static, position-independent library made of every .cpp/.c directly inside the
# given folders (relative to the calling folder). New files join at the next build.
function(kestran_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(sources)
  foreach(d ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_LINK)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  endif()
endfunction()

# Precompiled headers pay with clang, which reads of one only what a source uses; GCC loads
# the whole header, and in about the time it takes to compile what it holds (measured on the
# test programs: no gain), so by default it goes without.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(KESTRAN_PRECOMPILED_HEADERS "Precompile the standard headers for the libraries, and GoogleTest's with them for the tests and the benchmark check" ON)
else()
  option(KESTRAN_PRECOMPILED_HEADERS "Precompile the standard headers for the libraries, and GoogleTest's with them for the tests and the benchmark check" OFF)
endif()

# kestran_pch_host(NAME [LIBRARY] HEADER...)
# Precompiled headers shared by programs (or, with LIBRARY, static and object libraries) of
# the calling folder and of the folders below it (kestran_use_pch): compiled once per tree by
# NAME, a stub built only for them, with the calling folder's flags (a precompiled header
# serves only compiles with the same flags, position-independent code included). Only
# standard and system headers, and GoogleTest's, belong there: each is guarded and wants no
# macro set before it, so that a source means the same with or without them (its own
# #include of one finds it already read).
function(kestran_pch_host name)
  cmake_parse_arguments(ARG "LIBRARY" "" "" ${ARGN})
  if(NOT KESTRAN_PRECOMPILED_HEADERS)
    return()
  endif()
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(ARG_LIBRARY)
    file(CONFIGURE OUTPUT ${stub} CONTENT "void ${name}() {}\n")
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${stub})
  else()
    file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${stub})
  endif()
  target_precompile_headers(${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS})
  kestran_pch_options(${name})
  get_directory_property(options COMPILE_OPTIONS)
  get_directory_property(definitions COMPILE_DEFINITIONS)
  set_property(GLOBAL PROPERTY KESTRAN_PCH_FLAGS_${name} "${options}|${definitions}")
endfunction()

# kestran_use_pch(TARGET HOST)
# TARGET, a program of the calling folder, compiles with HOST's precompiled headers, if the
# folder's flags are HOST's (a folder that adds options of its own goes without). The
# target-level options both carry must match too: the compiler refuses a precompiled header
# made with other options (-Winvalid-pch, an error in the test trees).
function(kestran_use_pch target host)
  if(NOT TARGET ${host})
    return()
  endif()
  get_property(host_flags GLOBAL PROPERTY KESTRAN_PCH_FLAGS_${host})
  get_directory_property(options COMPILE_OPTIONS)
  get_directory_property(definitions COMPILE_DEFINITIONS)
  if(host_flags STREQUAL "${options}|${definitions}")
    target_precompile_headers(${target} REUSE_FROM ${host})
    kestran_pch_options(${target})
  endif()
endfunction()

# kestran_precompile_library(TARGET...)
# Each library compiles with the standard headers precompiled once per tree (the hosts in the
# top CMakeLists.txt): the host whose visibility is the library's (a precompiled header serves
# only compiles of its own visibility). Called once the library's properties are set.
function(kestran_precompile_library)
  foreach(target ${ARGN})
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(visibility STREQUAL "hidden")
      kestran_use_pch(${target} kestran_library_hidden_pch)
    else()
      kestran_use_pch(${target} kestran_library_pch)
    endif()
  endforeach()
endfunction()

# What a target that makes or uses precompiled headers needs beside them: ccache's settings for
# them (KESTRAN_PCH_COMPILER_LAUNCHER, top CMakeLists.txt), and with clang a header without the
# times of the files it was made from, which ccache may bring back into a newer checkout.
function(kestran_pch_options target)
  if(KESTRAN_PCH_COMPILER_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KESTRAN_PCH_COMPILER_LAUNCHER}")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# kestran_sanitizer_skip(PATTERN REASON FILE...)
# Leaves the tests matching PATTERN (a GoogleTest filter pattern) out of the AddressSanitizer
# build, for a test that cannot run there by its nature; REASON says why, in one line. The
# FILEs (test sources, relative to the calling folder) hold those tests: elsewhere the program
# built from each runs them as NAME.unsanitized.
function(kestran_sanitizer_skip pattern reason)
  if(NOT ARGN)
    message(FATAL_ERROR "kestran_sanitizer_skip(${pattern}): name the test sources that hold the tests")
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRAN_SANITIZER_SKIPS ${pattern})
  foreach(file ${ARGN})
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "kestran_sanitizer_skip(${pattern}): no file ${file}")
    endif()
    set_property(GLOBAL APPEND PROPERTY KESTRAN_SANITIZER_SKIP_FILES ${path})
    set_property(GLOBAL APPEND PROPERTY "KESTRAN_SANITIZER_SKIPS_${path}" ${pattern})
  endforeach()
endfunction()

# kestran_isolated_suite(SUITE REASON)
# The tests of SUITE each run in a process of their own (as CTest tests "Suite.Test"), for a
# suite whose tests depend on process-wide state they cannot reset; REASON says why.
function(kestran_isolated_suite suite reason)
  set_property(GLOBAL APPEND PROPERTY KESTRAN_ISOLATED_SUITES ${suite})
endfunction()

# kestran_resource_lock(SUITE LOCK)
# The CTest test(s) of the GoogleTest suite SUITE carry RESOURCE_LOCK LOCK, so that CTest runs
# no two tests holding LOCK at once: for suites that need a resource only one test can have
# (the machine's own loopback address: tests/support/loopback.h).
function(kestran_resource_lock suite lock)
  set_property(GLOBAL APPEND PROPERTY KESTRAN_RESOURCE_LOCKS "${suite}=${lock}")
endfunction()

# kestran_test_cost(SUITE SECONDS)
# The CTest test(s) of the GoogleTest suite SUITE carry COST SECONDS. CTest starts the costliest
# tests first when it has no times of its own (a new tree), so that the long ones, which mostly
# wait on peers, appliances and child processes, run beside the many short ones instead of
# ending a run alone. Only the order of the tests depends on it.
function(kestran_test_cost suite seconds)
  set_property(GLOBAL APPEND PROPERTY KESTRAN_TEST_COSTS "${suite}=${seconds}")
endfunction()

# kestran_gtest_suites(EXE LABELS SKIP)
# Registers the tests of the GoogleTest program EXE with CTest: one CTest test per suite,
# "Suite.* [N]", which runs the suite's N tests in one process. Starting a sanitized test
# program costs far more than most tests take, and tests of a suite share their fixtures
# anyway. SKIP: GoogleTest patterns left out (may be empty). The program lists its tests as
# soon as it is linked, beside the rest of the build, and again when CTest starts if the list
# is older than the program or than these rules.
function(kestran_gtest_suites exe labels skip)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  get_property(isolated_suites GLOBAL PROPERTY KESTRAN_ISOLATED_SUITES)
  list(JOIN isolated_suites ":" isolated)
  get_property(resource_locks GLOBAL PROPERTY KESTRAN_RESOURCE_LOCKS)
  list(JOIN resource_locks ":" locks)
  get_property(test_costs GLOBAL PROPERTY KESTRAN_TEST_COSTS)
  list(JOIN test_costs ":" costs)
  set(list_command "${CMAKE_COMMAND}"
    "-DEXE=$<TARGET_FILE:${exe}>" "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}" "-DOUT=${out}"
    "-DLABELS=${labels}" -DTIMEOUT=1800 "-DSKIP=${skip}" "-DISOLATED=${isolated}" "-DLOCKS=${locks}"
    "-DCOSTS=${costs}" -P "${PROJECT_SOURCE_DIR}/cmake/KestranSuitesList.cmake")
  add_custom_command(TARGET ${exe} POST_BUILD COMMAND ${list_command} VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites_include.cmake")
  list(JOIN list_command "]=] [=[" quoted_command)
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(NOT EXISTS [=[$<TARGET_FILE:${exe}>]=])
  # Not built in this tree (a ThreadSanitizer tree builds only the threaded programs).
  add_test([=[${exe}_NOT_BUILT]=] [=[${exe}_NOT_BUILT]=])
  return()
endif()
if(NOT EXISTS [=[${out}]=] OR [=[$<TARGET_FILE:${exe}>]=] IS_NEWER_THAN [=[${out}]=]
   OR [=[${include_file}]=] IS_NEWER_THAN [=[${out}]=])
  execute_process(COMMAND [=[${quoted_command}]=])
endif()
include([=[${out}]=])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kestran_tests(NAME LINK lib...)
# Test programs of one tests/ folder, by file name:
#   *_test.cpp       -> NAME        label unit (fast, no network)
#   *_e2e_test.cpp   -> NAME_e2e    label e2e  (test appliance on loopback)
#   *_slow_test.cpp  -> NAME_slow   label slow (crash loops, large data)
#   *_threaded_test.cpp -> NAME_threaded label unit_tsan, selected by -L unit and -L tsan (scripts/test.sh also runs
#                       the tsan label in a ThreadSanitizer build)
# The tests listed in tests/sanitizer_skips.cmake are left out of an AddressSanitizer build;
# in the other builds each unit and e2e program that holds some also runs them on their own, as
# one test NAME.unsanitized with label nosan (scripts/test.sh runs that label in its plain
# build). With KESTRAN_UNSANITIZED_ONLY, a tree builds by default only what it runs there: the
# slow programs, and the unit and e2e programs made of just the sources that hold such tests.
function(kestran_tests name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(unit)
  set(e2e)
  set(slow)
  set(threaded)
  foreach(f ${all})
    if(f MATCHES "_threaded_test\\.cpp$")
      list(APPEND threaded ${f})
    elseif(f MATCHES "_e2e_test\\.cpp$")
      list(APPEND e2e ${f})
    elseif(f MATCHES "_slow_test\\.cpp$")
      list(APPEND slow ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  get_property(skip_files GLOBAL PROPERTY KESTRAN_SANITIZER_SKIP_FILES)
  set(skipped)
  get_property(skips GLOBAL PROPERTY KESTRAN_SANITIZER_SKIPS)
  if(skips)
    list(JOIN skips ":" skipped)
  endif()
  set(left_out)
  if(KESTRAN_SANITIZE_ADDRESS)
    set(left_out "${skipped}")
  endif()
  foreach(kind unit threaded e2e slow)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "unit")
      set(exe ${name})
    else()
      set(exe ${name}_${kind})
    endif()
    if(kind STREQUAL "threaded")
      # One label: ctest -L takes a regular expression, so "unit_tsan" answers to -L unit
      # and -L tsan.
      set(labels "unit_tsan")
    else()
      set(labels ${kind})
    endif()
    # The sources of this program that hold tests the sanitizers cannot run, and their patterns.
    set(own_files)
    set(own_skips)
    foreach(f ${${kind}})
      if(f IN_LIST skip_files)
        list(APPEND own_files ${f})
        get_property(patterns GLOBAL PROPERTY "KESTRAN_SANITIZER_SKIPS_${f}")
        list(APPEND own_skips ${patterns})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES own_skips)
    set(sources ${${kind}})
    set(exclude OFF)
    if(KESTRAN_SANITIZE AND kind STREQUAL "slow")
      # The slow label runs only in the plain tree (scripts/test.sh): a sanitized tree builds
      # those programs only when asked for by name.
      set(exclude ON)
    endif()
    if(KESTRAN_UNSANITIZED_ONLY AND NOT kind STREQUAL "slow")
      # Only those tests run in such a tree: only their sources are built.
      if(own_files)
        set(sources ${own_files})
      else()
        set(exclude ON)
      endif()
    endif()
    add_executable(${exe} ${sources})
    set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL ${exclude})
    target_link_libraries(${exe} PRIVATE ${ARG_LINK} kestran_test_support GTest::gmock GTest::gtest_main)
    # The options and precompiled headers of every test program (tests/CMakeLists.txt).
    target_compile_options(${exe} PRIVATE ${KESTRAN_TEST_PROGRAM_OPTIONS})
    kestran_use_pch(${exe} kestran_test_pch)
    kestran_gtest_suites(${exe} "${labels}" "${left_out}")
    if(own_skips AND NOT KESTRAN_SANITIZE AND (kind STREQUAL "unit" OR kind STREQUAL "e2e"))
      list(JOIN own_skips ":" own_filter)
      add_test(NAME ${exe}.unsanitized COMMAND ${exe} --gtest_filter=${own_filter})
      set_tests_properties(${exe}.unsanitized PROPERTIES LABELS nosan TIMEOUT 600)
    endif()
  endforeach()
endfunction()
