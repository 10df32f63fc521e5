# Compiler settings shared by every target of the project.

find_program(KVT_CCACHE ccache)
if(KVT_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KVT_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KVT_CCACHE})
  # Lets two checkouts of the tree share cache entries.
  set(ENV{CCACHE_BASEDIR} ${CMAKE_SOURCE_DIR})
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

# kvt_library(NAME SOURCES... [DEPS ...]): one static library per subsystem folder.
function(kvt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${KVT_SOURCE_ROOT}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE kvt_warnings ${ARG_DEPS} PUBLIC ${ARG_PUBLIC_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KVT_UNITY})
endfunction()

# kvt_test(NAME LABELS <labels> SOURCES ... DEPS ...): one GoogleTest executable, each test
# registered with CTest and labelled so a slice can be run with `ctest -L`.
function(kvt_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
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
  # The discovery script flattens test properties into one list, which breaks a list of
  # labels; labels are therefore given to the directory, which hands them to its tests.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
