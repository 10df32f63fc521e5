# Compiler settings shared by every target of the project.

# ccache, when present, with settings that let two checkouts of the tree share entries: paths
# under the source root are hashed relative to it (base_dir), and the compile directory,
# which -g would otherwise add, is left out of the hash (hash_dir). The settings travel in
# the launcher itself, so every compile rule has them whatever the caller's environment;
# a variable set while configuring would not reach the compiles. An object taken from
# another checkout's entry names that checkout's build directory in its debug information.
find_program(KVT_CCACHE ccache)
if(KVT_CCACHE)
  set(KVT_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${KVT_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KVT_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KVT_CCACHE_LAUNCHER})
endif()

add_library(kvt_warnings INTERFACE)
target_compile_options(kvt_warnings INTERFACE -Wall -Wextra)
if(KVT_WERROR)
  target_compile_options(kvt_warnings INTERFACE -Werror)
endif()
# GCC 12 reports -Wrestrict on std::string concatenations it inlines at -O2 and -O3 (a false
# positive of that release, fixed in GCC 13); release builds would otherwise fail on correct code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kvt_warnings INTERFACE -Wno-restrict)
endif()

set(KVT_SANITIZER_FLAGS "")
if(KVT_SANITIZE)
  set(KVT_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(KVT_TSAN)
  set(KVT_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(KVT_SANITIZER_FLAGS)
  add_compile_options(${KVT_SANITIZER_FLAGS})
  add_link_options(${KVT_SANITIZER_FLAGS})
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Sanitized debug builds are slow at -O0; -O1 keeps stacks readable.
    add_compile_options(-O1)
  endif()
endif()

set(KVT_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

# kvt_gui_require(FOUND WHAT PACKAGE): the desktop application (KVT_GUI) needs WHAT; when
# FOUND is false the configure stops and names the Debian package that brings it, rather
# than leaving the program out with a line nobody reads.
function(kvt_gui_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found, which the desktop application needs: install the "
      "Debian package ${package} (scripts/install-deps installs everything), or configure with "
      "-DKVT_GUI=OFF to build the libraries and tools without it.")
  endif()
endfunction()

# kvt_library(NAME SOURCES... [DEPS ...]): one static library per subsystem folder.
function(kvt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${KVT_SOURCE_ROOT}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE kvt_warnings ${ARG_DEPS} PUBLIC ${ARG_PUBLIC_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KVT_UNITY})
endfunction()

# kvt_test(NAME LABELS <labels> SOURCES ... DEPS ... [TIMEOUT s] [TSAN]): one
# GoogleTest executable, each of its tests registered with CTest and carrying the program's
# labels, so a slice can be run with `ctest -L`. The labels say what the program needs:
#   unit         nothing but itself: it starts no other program (a death test's fork of the
#                test itself aside) and uses no database, network, terminal or display
#   integration  real peers: programs it starts (simulators, the tools that judge our
#                files, a private CUPS or database server), pseudo-terminals, the embedded
#                database, a loopback server
#   gui          an offscreen Qt GUI
#   pdf          the PDF engine and its printing
# TSAN: the program also runs in the thread-sanitizer build (KVT_TSAN_ONLY builds only such
# programs), labelled tsan there.
# LOCK: a name; the program's tests never run beside another test holding the same name.
function(kvt_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT;LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "kvt_test(${name}): LABELS missing")
  endif()
  if(KVT_TSAN_ONLY AND NOT ARG_TSAN)
    return()
  endif()
  if(KVT_TSAN AND ARG_TSAN)
    list(APPEND ARG_LABELS tsan)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${KVT_SOURCE_ROOT}/tests/SanitizerDefaults.cpp
    ${KVT_SOURCE_ROOT}/tests/CaughtErrors.cpp)
  target_include_directories(${name} PRIVATE ${KVT_SOURCE_ROOT}/src ${KVT_SOURCE_ROOT}/tests)
  target_link_libraries(${name} PRIVATE kvt_warnings ${ARG_DEPS} kvt_platform GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KVT_SOURCE_DIR="${KVT_SOURCE_ROOT}" KVT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KVT_UNITY})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES ${properties})
  # The discovery flattens the PROPERTIES it is given into one list, which would break a
  # list of labels; the labels are set by a CTest script of our own, included after the
  # discovery's, on the test names it found.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()
