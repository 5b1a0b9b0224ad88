# Build rules shared by every folder.
#
#   qv_library(NAME qv_x DEPS ...)      every *.cc of the folder but *_test.cc
#   qv_unit_tests(NAME x_tests DEPS ...) every *_test.cc of the folder, one binary
#                                        (none when QV_UNIT_TESTS is off)
#
# QV_SANITIZE selects sanitizers for the whole build: "address,undefined" or
# "thread" (empty: none).
#
# QV_WERROR turns warnings into errors. It is off by default so that a
# user's or a packager's build, of any type and with any compiler, never
# fails on a warning the compiler raises in error; scripts/test (and with it
# CI) turns it on, and so should every developer's tree.

include(QvInstall)

set(QV_SANITIZE "" CACHE STRING "Sanitizers: empty, address,undefined or thread")
option(QV_WERROR "Treat compiler warnings as errors" OFF)

set(QV_WARNINGS
  -Wall -Wextra -Wpedantic
  -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align
  -Wformat=2 -Wno-format-nonliteral -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef)

if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports -Wrestrict inside std::string's own inlined
    # copies (GCC bug 105329), where no overlapping copy exists. It stays a
    # warning, so a real one is still seen.
    list(APPEND QV_WARNINGS -Wno-error=restrict)
  endif()
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QV_SANITIZE})
  # The sanitizers' instrumentation makes g++ 12 report maybe-uninitialized
  # inside the standard library (std::regex, std::function) where nothing is
  # uninitialised; the plain build keeps the warning.
  list(APPEND QV_WARNINGS -Wno-maybe-uninitialized)
endif()

function(qv_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QV_WARNINGS}>)
endfunction()

# A source about one platform says so in its name: x_linux.cc (and its test
# x_linux_test.cc) is built for Linux only, x_win32.cc for Windows only.
if(WIN32)
  set(QV_OTHER_PLATFORM_SOURCES "_linux(_test)?\\.cc$")
else()
  set(QV_OTHER_PLATFORM_SOURCES "_win32(_test)?\\.cc$")
endif()

function(qv_library)
  cmake_parse_arguments(QV "" "NAME" "DEPS;SOURCES" ${ARGN})
  if(NOT QV_SOURCES)
    file(GLOB QV_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER QV_SOURCES EXCLUDE REGEX "_test\\.cc$")
  endif()
  list(FILTER QV_SOURCES EXCLUDE REGEX "${QV_OTHER_PLATFORM_SOURCES}")
  add_library(${QV_NAME} STATIC ${QV_SOURCES})
  target_include_directories(${QV_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${QV_NAME} PUBLIC ${QV_DEPS} Threads::Threads)
  qv_warnings(${QV_NAME})
endfunction()

function(qv_unit_tests)
  cmake_parse_arguments(QV "" "NAME" "DEPS" ${ARGN})
  if(NOT QV_UNIT_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER tests EXCLUDE REGEX "${QV_OTHER_PLATFORM_SOURCES}")
  if(NOT tests)
    return()
  endif()
  add_executable(${QV_NAME} ${tests})
  target_link_libraries(${QV_NAME} PRIVATE ${QV_DEPS} GTest::gmock GTest::gtest_main)
  qv_warnings(${QV_NAME})
  gtest_discover_tests(${QV_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endfunction()
