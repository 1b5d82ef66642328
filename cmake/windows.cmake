# windows.cmake - the Windows build, cross-compiled with mingw-w64 (the windows preset).
#
# It builds the sources that are free of POSIX calls, with the Windows side of
# the platform layer, as a library, and runs the unit tests of that part under
# wine. Once every source is on that list, it also builds urltrawl.exe, its zip
# package and the comparison of its results with the Linux build's.

# The sources that compile for Windows as they are. A source joins this list
# once its system calls have moved behind src/platform/.
set(URLTRAWL_PORTABLE_SOURCES
    driver/run.cpp
    driver/usage.cpp
    enumerate/listing.cpp
    output/group_output.cpp
    output/result_files.cpp
    runtime/beneath.cpp
    runtime/channels.cpp
    runtime/codepage.cpp
    runtime/command.cpp
    runtime/console.cpp
    runtime/errno_table.cpp
    runtime/errors.cpp
    runtime/file_names.cpp
    runtime/helper_pool.cpp
    runtime/keyed_hash.cpp
    runtime/marks.cpp
    runtime/memory.cpp
    runtime/system.cpp
    runtime/termination.cpp
    runtime/text.cpp
    runtime/url_list.cpp
    runtime/work_file.cpp
    scan/url_scanner.cpp
    scan/working_copy.cpp
    shell/dir.cpp
    shell/dir_entries.cpp
    shell/dir_line.cpp
    shell/copy.cpp
    shell/dir_output.cpp
    shell/listed_files.cpp
    shell/parse.cpp
    shell/read_ahead.cpp
    shell/shell.cpp
    shell/sort.cpp
    shell/sort_lines.cpp
    shell/sort_ranges.cpp
    shell/sort_runs.cpp)
list(TRANSFORM URLTRAWL_PORTABLE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
file(GLOB URLTRAWL_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp)

# The program is built once every source of the Linux build but its POSIX
# side is on the list; until then the configure step names those left.
file(GLOB_RECURSE urltrawl_all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER urltrawl_all_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/platform/(posix|win32)/")
list(REMOVE_ITEM urltrawl_all_sources ${CMAKE_SOURCE_DIR}/src/driver/main.cpp
                                      ${URLTRAWL_PORTABLE_SOURCES})
set(URLTRAWL_WINDOWS_PROGRAM OFF)
if(urltrawl_all_sources)
  list(TRANSFORM urltrawl_all_sources REPLACE "^${CMAKE_SOURCE_DIR}/src/" "")
  string(REPLACE ";" " " urltrawl_left "${urltrawl_all_sources}")
  message(STATUS "urltrawl.exe is not built yet: POSIX calls left in ${urltrawl_left}")
else()
  set(URLTRAWL_WINDOWS_PROGRAM ON)
endif()

add_library(urltrawl_core STATIC ${URLTRAWL_PORTABLE_SOURCES} ${URLTRAWL_WIN32_SOURCES})
target_include_directories(urltrawl_core PUBLIC ${CMAKE_SOURCE_DIR}/src
                                                ${CMAKE_BINARY_DIR}/generated)
find_package(Threads REQUIRED)
# bcrypt: BCryptGenRandom, the system's randomness; ntdll: NtCreateFile, the
# open below a folder's handle; advapi32: the owners of files.
target_link_libraries(urltrawl_core PUBLIC Threads::Threads bcrypt ntdll advapi32)

if(URLTRAWL_WINDOWS_PROGRAM)
  # One static console program (the toolchain links statically): it imports system DLLs only.
  add_executable(urltrawl ${CMAKE_SOURCE_DIR}/src/driver/main.cpp)
  target_link_libraries(urltrawl PRIVATE urltrawl_core)
  set_target_properties(urltrawl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # The zip package (cpack -G ZIP, or cmake --build --preset windows --target package):
  # the program, README, LICENSE and the manual pages as text (German and English),
  # with Windows line ends so that any editor shows them.
  find_program(URLTRAWL_GROFF groff REQUIRED)
  set(urltrawl_text_files)
  foreach(language en de)
    set(page ${CMAKE_SOURCE_DIR}/doc/urltrawl.${language}.1)
    set(text ${CMAKE_BINARY_DIR}/doc/urltrawl.${language}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${URLTRAWL_GROFF} -DPAGE=${page} -DTEXT=${text}
              -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/manual-text.cmake
      DEPENDS ${page} ${CMAKE_SOURCE_DIR}/cmake/manual-text.cmake VERBATIM)
    list(APPEND urltrawl_text_files ${text})
  endforeach()
  add_custom_target(urltrawl_manual_text ALL DEPENDS ${urltrawl_text_files})
  install(TARGETS urltrawl RUNTIME DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${urltrawl_text_files} DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME urltrawl)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()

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
      channels_test.cpp
      codepage_test.cpp
      command_line_text_test.cpp
      console_test.cpp
      errors_test.cpp
      file_names_test.cpp
      group_output_test.cpp
      helper_pool_test.cpp
      keyed_hash_test.cpp
      listing_test.cpp
      output_test.cpp
      random_bytes_test.cpp
      scanner_test.cpp
      shell_copy_test.cpp
      shell_dir_test.cpp
      shell_dir_threads_test.cpp
      shell_parse_test.cpp
      shell_sort_test.cpp
      system_test.cpp
      text_test.cpp
      work_file_test.cpp)
  list(TRANSFORM URLTRAWL_WINDOWS_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  file(GLOB URLTRAWL_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*.cpp)
  # The test support: its shared part and its Windows side, which starts
  # runs with CreateProcessW (the program, or the stand-in of its own tests,
  # both beside the tests).
  set(URLTRAWL_WINDOWS_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/tests/support/run_program.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/support/win32/run_program.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/support/win32/pty_program.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/support/win32/standard_output.cpp)
  add_executable(urltrawl_stand_in ${CMAKE_SOURCE_DIR}/tests/win32/stand_in/stand_in.cpp)
  target_link_libraries(urltrawl_stand_in PRIVATE urltrawl_core)
  target_link_options(urltrawl_stand_in PRIVATE -municode)
  set_target_properties(urltrawl_stand_in PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_executable(urltrawl_tests ${URLTRAWL_WINDOWS_TESTS} ${URLTRAWL_WIN32_TESTS}
                                ${URLTRAWL_WINDOWS_TEST_SUPPORT})
  target_include_directories(urltrawl_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(urltrawl_tests PRIVATE urltrawl_core GTest::gtest GTest::gtest_main)
  # No library fails a run's writes there (LD_PRELOAD): its cases skip.
  target_compile_definitions(urltrawl_tests PRIVATE URLTRAWL_BINARY="urltrawl.exe"
                                                    URLTRAWL_FAIL_WRITES_LIBRARY=""
                                                    URLTRAWL_STAND_IN="urltrawl_stand_in.exe"
                                                    URLTRAWL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(urltrawl_tests urltrawl_stand_in)
  set_target_properties(urltrawl_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The tests that run the program join once it links; until then they are
  # compiled all the same, so that they go on compiling for Windows.
  set(URLTRAWL_WINDOWS_RUN_TESTS
      run_cause_test.cpp
      run_command_line_test.cpp
      run_ends_test.cpp
      run_faults_test.cpp
      run_hostile_test.cpp
      run_listed_paths_test.cpp
      run_locale_test.cpp
      run_long_file_test.cpp
      run_read_ahead_test.cpp
      run_shared_folder_test.cpp
      run_shell_test.cpp
      run_start_test.cpp
      run_usage_test.cpp
      run_whole_test.cpp
      run_work_files_test.cpp)
  list(TRANSFORM URLTRAWL_WINDOWS_RUN_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  if(URLTRAWL_WINDOWS_PROGRAM)
    target_sources(urltrawl_tests PRIVATE ${URLTRAWL_WINDOWS_RUN_TESTS})
    add_dependencies(urltrawl_tests urltrawl)
  else()
    add_library(urltrawl_run_tests_compiled OBJECT ${URLTRAWL_WINDOWS_RUN_TESTS})
    target_include_directories(urltrawl_run_tests_compiled PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(urltrawl_run_tests_compiled PRIVATE urltrawl_core GTest::gtest)
    target_compile_definitions(urltrawl_run_tests_compiled PRIVATE URLTRAWL_BINARY="urltrawl.exe"
                               URLTRAWL_FAIL_WRITES_LIBRARY=""
                               URLTRAWL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(urltrawl_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

  # The console control handler's cases need a console, which wine makes for
  # a program whose standard handles are a terminal: run once more on a
  # pseudo terminal of script(1), where they fail instead of skipping.
  find_program(URLTRAWL_SCRIPT script)
  if(URLTRAWL_SCRIPT)
    add_test(NAME MarksWindowsTest.OnAConsole
             COMMAND ${URLTRAWL_SCRIPT} -qefc
                     "${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine-prefix $<TARGET_FILE:urltrawl_tests> '--gtest_filter=MarksWindowsTest.*'"
                     /dev/null)
    set_tests_properties(MarksWindowsTest.OnAConsole PROPERTIES
                         ENVIRONMENT URLTRAWL_TEST_NEEDS_CONSOLE=1 TIMEOUT 120)
  endif()

  # Standard output and error made one file by the shell, as wine hands such
  # handles over: the console's line ends need to see that they are one.
  add_test(NAME RedirectedTest.StandardOutputAndErrorOneFileFromTheShell
           COMMAND sh -c "\"$0\" \"$1\" \"$2\" '--gtest_filter=RedirectedTest.StandardOutputAndErrorOneFile' >\"$3\" 2>&1; status=$?; cat \"$3\"; exit $status"
                   ${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wine-prefix
                   $<TARGET_FILE:urltrawl_tests> ${CMAKE_BINARY_DIR}/one-output-file.txt)
  set_tests_properties(RedirectedTest.StandardOutputAndErrorOneFileFromTheShell PROPERTIES
                       ENVIRONMENT URLTRAWL_TEST_ONE_OUTPUT_FILE=1 TIMEOUT 120)

  if(URLTRAWL_WINDOWS_PROGRAM)
    # The program under wine against the Linux build (build/urltrawl of the dev preset, which
    # scripts/test builds first) on the same folders; skipped where that build is missing.
    set(URLTRAWL_LINUX_PROGRAM ${CMAKE_SOURCE_DIR}/build/urltrawl CACHE FILEPATH
        "The Linux build that the Windows program's results are compared with")
    add_test(NAME windows_results_equal_linux
             COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/compare-with-linux ${URLTRAWL_LINUX_PROGRAM}
                     $<TARGET_FILE:urltrawl> ${CMAKE_BINARY_DIR}/wine-prefix)
    set_tests_properties(windows_results_equal_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    # The same on a disk that fills in each phase of the run (tmpfs mounts: root only).
    add_test(NAME windows_full_disk_like_linux
             COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/full-disk-like-linux ${URLTRAWL_LINUX_PROGRAM}
                     $<TARGET_FILE:urltrawl> ${CMAKE_BINARY_DIR}/wine-prefix)
    set_tests_properties(windows_full_disk_like_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    # The same as the user nobody over pages and folders nobody may not read (root only).
    add_test(NAME windows_unreadable_like_linux
             COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/unreadable-like-linux ${URLTRAWL_LINUX_PROGRAM}
                     $<TARGET_FILE:urltrawl> ${CMAKE_BINARY_DIR}/wine-prefix)
    set_tests_properties(windows_unreadable_like_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    # The program on a console of wine's set to code page 1252: its umlauts come as themselves.
    add_test(NAME windows_console_on_a_terminal
             COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/console-on-a-terminal
                     $<TARGET_FILE:urltrawl> ${CMAKE_BINARY_DIR}/wine-prefix)
    set_tests_properties(windows_console_on_a_terminal PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endif()
endif()
