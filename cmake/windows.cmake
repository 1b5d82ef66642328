# windows.cmake - the Windows build, cross-compiled with mingw-w64 (the windows preset).
#
# So far it builds the sources that are free of POSIX calls, with the Windows
# side of the platform layer, as a library, and runs the unit tests of that
# part under wine. The program itself needs the rest of the platform layer on
# Windows first (doc/internals.md, "Windows").

# The sources that compile for Windows as they are. A source joins this list
# once its system calls have moved behind src/platform/.
set(URLTRAWL_PORTABLE_SOURCES
    driver/run.cpp
    driver/usage.cpp
    enumerate/listing.cpp
    output/group_output.cpp
    output/result_files.cpp
    runtime/codepage.cpp
    runtime/errno_table.cpp
    runtime/errors.cpp
    runtime/helper_pool.cpp
    runtime/keyed_hash.cpp
    runtime/text.cpp
    scan/url_scanner.cpp
    scan/working_copy.cpp
    shell/parse.cpp)
list(TRANSFORM URLTRAWL_PORTABLE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
file(GLOB URLTRAWL_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp)

add_library(urltrawl_core STATIC ${URLTRAWL_PORTABLE_SOURCES} ${URLTRAWL_WIN32_SOURCES})
target_include_directories(urltrawl_core PUBLIC ${CMAKE_SOURCE_DIR}/src
                                                ${CMAKE_BINARY_DIR}/generated)
find_package(Threads REQUIRED)
# bcrypt: BCryptGenRandom, the system's randomness.
target_link_libraries(urltrawl_core PUBLIC Threads::Threads bcrypt)

if(BUILD_TESTING)
  # GoogleTest from its sources (Debian's googletest package), built with the
  # cross compiler; its own warnings are not the project's.
  set(URLTRAWL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "The GoogleTest sources that the Windows tests build")
  if(NOT EXISTS ${URLTRAWL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${URLTRAWL_GOOGLETEST_SOURCE}: "
                        "scripts/install-deps --windows installs them")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${URLTRAWL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")

  # Each test runs under wine, with a wine prefix inside this build folder.
  find_program(URLTRAWL_WINE wine)
  find_program(URLTRAWL_FLOCK flock)
  if(NOT URLTRAWL_WINE OR NOT URLTRAWL_FLOCK)
    message(FATAL_ERROR "The Windows tests run under wine (and flock): "
                        "scripts/install-deps --windows installs it, or -DBUILD_TESTING=OFF")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run
      ${CMAKE_BINARY_DIR}/wine-prefix)

  # The tests that need no platform layer. Those that need fork, a pseudo
  # terminal, other users, rlimits, mounts or the program itself follow the
  # sources they test; tests/win32/ holds the cases of Windows's own.
  set(URLTRAWL_WINDOWS_TESTS
      codepage_test.cpp
      errors_test.cpp
      keyed_hash_test.cpp
      random_bytes_test.cpp
      text_test.cpp)
  list(TRANSFORM URLTRAWL_WINDOWS_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  file(GLOB URLTRAWL_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*.cpp)
  add_executable(urltrawl_tests ${URLTRAWL_WINDOWS_TESTS} ${URLTRAWL_WIN32_TESTS})
  target_include_directories(urltrawl_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(urltrawl_tests PRIVATE urltrawl_core GTest::gtest GTest::gtest_main)
  set_target_properties(urltrawl_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  include(GoogleTest)
  gtest_discover_tests(urltrawl_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endif()
