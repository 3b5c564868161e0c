# Project-wide compile options and helpers shared by every folder.

add_compile_options(-Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)

# Reproducible output: one commit gives the same bytes whatever the folder, user and time of the
# build. Every path the compiler writes (line tables, debug information, __FILE__) is made
# relative to the source root, or to "build" for the build folder (the later map wins, and the
# build folder may lie inside the source root); archives get no time stamps, owners or modes.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()

if(WIN32)
    # Frame pointers keep call stacks walkable; -g gives the line table that the bug report
    # reads (the shipped copy keeps only that, see insur_ship); the run-time is linked in so that
    # the executables need no DLL beside them.
    # Windows 7 (6.1) is the oldest system supported.
    add_compile_options(-fno-omit-frame-pointer -g)
    add_compile_definitions(UNICODE _UNICODE)
    add_link_options(-static -static-libgcc -static-libstdc++
                     -Wl,--dynamicbase -Wl,--nxcompat
                     -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1
                     # Sections laid out in the file as in memory: Wine then maps the image
                     # from the file, where it would read every section of it into private
                     # memory.
                     -Wl,--file-alignment,0x1000
                     # The linker would write the time of the link into the PE header; the
                     # shipped programs get the commit's time instead (insur_ship).
                     -Wl,--no-insert-timestamp)
    include(${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake)
elseif(INSUR_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
elseif(INSUR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

set(INSUR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# A Windows program whose entry is wmain or wWinMain.
function(insur_unicode_entry target)
    target_link_options(${target} PRIVATE -municode)
endfunction()

# A command-line tool that builds for the host and for Windows from `ARGN`, with the entry
# beside them: main_posix.cpp, or main_windows.cpp (wide arguments).
function(insur_portable_tool name)
    set(entry main_posix.cpp)
    if(WIN32)
        set(entry main_windows.cpp)
    endif()
    add_executable(${name} ${ARGN} ${entry})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE core)
    if(WIN32)
        insur_unicode_entry(${name})
    endif()
endfunction()

# The commands that cut a linked executable down to the symbols, the line table and the index of
# inlined calls that the bug report reads, the file as linked going to `debug_copy` first, into
# `output` (for a POST_BUILD step).
function(insur_report_symbols_commands output target debug_copy)
    add_dependencies(${target} report-tables)
    set(${output} COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DOBJCOPY=${CMAKE_OBJCOPY}
                          -DFILE=$<TARGET_FILE:${target}> -DDEBUG_COPY=${debug_copy}
                          -DREPORT_TABLES=$<TARGET_FILE:report-tables>
                          -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                          -P ${INSUR_CMAKE_DIR}/keep_report_symbols.cmake
                  PARENT_SCOPE)
endfunction()

# A program of the tests that reports failures as the shipped one does: cut like it after every
# build, the file as linked kept in debug/ beside it (for the binary utilities).
function(insur_keep_report_symbols target)
    insur_report_symbols_commands(strip ${target}
                                  $<TARGET_FILE_DIR:${target}>/debug/$<TARGET_FILE_NAME:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD ${strip} VERBATIM)
endfunction()

# Copies a built executable into dist/ after every build. STRIP first cuts it down to what the
# bug report reads (insur_report_symbols_commands; the file as linked goes to dist/debug/);
# STAMP then writes the correct PE checksum into its header, as the build's last change to the
# file.
function(insur_ship target)
    cmake_parse_arguments(ARG "STAMP;STRIP" "" "" ${ARGN})
    set(strip)
    if(ARG_STRIP)
        insur_report_symbols_commands(strip ${target}
                                      ${INSUR_DIST_DIR}/debug/$<TARGET_FILE_NAME:${target}>)
    endif()
    set(stamp)
    if(ARG_STAMP)
        add_dependencies(${target} pe-checksum)
        set(stamp COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:pe-checksum> --stamp
                          $<TARGET_FILE:${target}>)
    endif()
    if(WIN32)
        # The linker takes the PE time stamp from SOURCE_DATE_EPOCH; a new commit relinks.
        set(launcher ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${INSUR_SOURCE_DATE_EPOCH})
        set_target_properties(${target} PROPERTIES C_LINKER_LAUNCHER "${launcher}"
                              CXX_LINKER_LAUNCHER "${launcher}"
                              LINK_DEPENDS ${INSUR_SOURCE_DATE_EPOCH_FILE})
        target_link_options(${target} PRIVATE -Wl,--insert-timestamp)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        ${strip}
        ${stamp}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${INSUR_DIST_DIR}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${INSUR_DIST_DIR}/
        VERBATIM)
endfunction()

# GoogleTest: Debian's prebuilt library on the host; built from Debian's sources for Windows.
if(WIN32)
    if(NOT TARGET GTest::gtest_main)
        set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    endif()
    include(GoogleTest)
elseif(NOT INSUR_FUZZ)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

# The tests' Python: Debian's, which has pefile, even when another one comes first on PATH.
if(EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the tests run with")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The labels a test can carry, so that `ctest -L LABEL` picks a kind: host (native, under the
# sanitizers), wine (a Windows program under Wine), desktop (drives windows on the test
# display), e2e (a whole program from the outside), oracle (checked against an independent
# tool: binutils, pefile, the source).
function(insur_test_labels)
    cmake_parse_arguments(ARG "" "" "TESTS;LABELS" ${ARGN})
    set(tree host)
    if(WIN32)
        set(tree wine)
    endif()
    set_tests_properties(${ARG_TESTS} PROPERTIES LABELS "${tree};${ARG_LABELS}")
endfunction()

# A GoogleTest executable registered with ctest, one entry per test case (listed when ctest
# starts, so that a failing case shows by name); on Windows it runs under Wine. LABELS are added
# to the tree's own (host or wine); PROPERTIES go to every case.
function(insur_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
    if(WIN32)
        set_target_properties(${name} PROPERTIES
                              CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-test.sh)
    endif()
    set(labels host)
    if(WIN32)
        set(labels wine)
    endif()
    list(APPEND labels ${ARG_LABELS})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         TEST_LIST ${name}_TESTS PROPERTIES ${ARG_PROPERTIES})
    # The labels are a list, which the discovery's properties cannot carry: a script that runs
    # after the discovery's gives them to every case it found.
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
         "if(${name}_TESTS)\n"
         "    set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()
