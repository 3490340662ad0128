# Helpers shared by every component, test and benchmark.

set(PELLAW_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)

# pellaw_component(<name> SOURCES ... [DEPS ...])
# A component is a static library of position-independent code. libPellaw.so links every
# component whole (static registrations must survive the link); tests link what they use.
function(pellaw_component name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY PELLAW_COMPONENTS ${name})
endfunction()

# pellaw_test(<name> SOURCES ... [LIBS ...] [WHOLE ...] [LABEL unit|sim|hw] [TSAN]
#             [TSAN_SUITES <regex>] [SENSOR_THREADS] [WAITS <regex>] [OPENMP])
# One GoogleTest executable per area. WHOLE links libraries entirely (for their registrations).
# TSAN marks a suite that runs threads and loads no OpenCV: the ThreadSanitizer tree builds and
# runs only those (target `tsan_tests`, label `tsan`). SENSOR_THREADS marks a program whose tests
# run sensor threads: it waits for them before it exits. WAITS names the suites that spend most
# of their time waiting (on a service's or a driver's polls), not computing: GTestSuites.cmake.
# OPENMP compiles and links the program with OpenMP (its sources call the runtime).
function(pellaw_test name)
    cmake_parse_arguments(ARG "TSAN;SENSOR_THREADS;OPENMP" "LABEL;TSAN_SUITES;WAITS" "SOURCES;LIBS;WHOLE" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock pellaw_test_main)
    pellaw_test_compile_options(${name})
    if(ARG_OPENMP AND TARGET OpenMP::OpenMP_CXX)
        target_link_libraries(${name} PRIVATE OpenMP::OpenMP_CXX)
    endif()
    pellaw_test_precompiled_gtest(${name} ${ARG_OPENMP})
    foreach(lib IN LISTS ARG_WHOLE)
        target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endforeach()
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # A program that runs sensor threads waits for them before it exits (see the source).
    if(ARG_SENSOR_THREADS)
        target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/ThreadsOverAtExit.cpp)
        target_link_libraries(${name} PRIVATE devices_hostthread)
    endif()
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    if(PELLAW_TSAN AND NOT ARG_TSAN)
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
        return()
    endif()
    set(labels ${ARG_LABEL})
    if(ARG_TSAN)
        list(APPEND labels tsan)
        set_property(GLOBAL APPEND PROPERTY PELLAW_TSAN_TESTS ${name})
    endif()
    if(PELLAW_TSAN AND ARG_TSAN_SUITES)
        pellaw_discover_suites(${name} LABELS ${labels} SUITES "${ARG_TSAN_SUITES}"
            WAITS "${ARG_WAITS}")
    else()
        pellaw_discover_suites(${name} LABELS ${labels} WAITS "${ARG_WAITS}")
    endif()
endfunction()

# pellaw_test_compile_options(<target>)
# What every test program compiles with, the shared precompiled header's donor included: a
# header precompiled under other options is refused.
function(pellaw_test_compile_options target)
    # Test code spends its time in the code under test; optimising its own large tables costs
    # most of the sanitizer build for nothing.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    # Some libraries' flags ask for -pthread and some do not; every test program runs threads.
    target_compile_options(${target} PRIVATE -pthread)
endfunction()

# pellaw_test_precompiled_gtest(<target> <own>)
# GoogleTest's header cost a sanitizer build about a third of each test source's compile time.
# With PELLAW_TEST_PCH it is parsed once: a source whose first line (after comments) includes
# it gets it precompiled instead. Only such a source: the precompiled header then stands exactly
# where the source's own include stands, so it hides no include the source lacks, and the
# source still compiles as a plain configure would compile it. (The rule is read at configure
# time; CI always configures afresh.) A program built with OpenMP precompiles its own copy, as
# the shared one was built without it.
function(pellaw_test_precompiled_gtest target own)
    if(NOT PELLAW_TEST_PCH)
        return()
    endif()
    if(own)
        target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
    else()
        target_precompile_headers(${target} REUSE_FROM pellaw_test_gtest_pch)
    endif()
    # The sources are read once the whole tree is configured, so those added to the program
    # after this call are read too.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\"
        CALL pellaw_test_skip_precompiled ${target})")
endfunction()

function(pellaw_test_skip_precompiled target)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
        set(head "")
        if(EXISTS ${path})
            file(READ ${path} head LIMIT 8192)
        endif()
        # Leading line comments and blank lines are skipped; anything else ends the search.
        if(NOT head MATCHES "^([ \t]*(//[^\n]*)?\n)*#include <gtest/gtest.h>[ \t]*\n")
            set_source_files_properties(${path} TARGET_DIRECTORY ${target}
                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
    endforeach()
endfunction()

# pellaw_discover_suites(<target> [LABELS ...] [ENVIRONMENT VAR=value ...] [SUITES <regex>]
#                        [WAITS <regex>])
# One ctest entry per GoogleTest suite of <target>, found after each build. A process per case
# costs about a second under the sanitizers; a process per suite keeps CI within its budget, and
# a failing case is still named in the entry's output.
function(pellaw_discover_suites target)
    cmake_parse_arguments(ARG "" "SUITES;WAITS" "LABELS;ENVIRONMENT" ${ARGN})
    set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    string(REPLACE ";" "|" labels "${ARG_LABELS}")
    string(REPLACE ";" "|" environment "${ARG_ENVIRONMENT}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -D "EXE=$<TARGET_FILE:${target}>" -D "NAME=${target}"
                -D "OUT=${ctest_file}" -D "LABELS=${labels}" -D "ENVIRONMENT=${environment}"
                -D "SUITES=${ARG_SUITES}" -D "WAITS=${ARG_WAITS}"
                -D "LONG=${CMAKE_SOURCE_DIR}/tests/long-suites.txt"
                -P ${PELLAW_SUITES_SCRIPT}
        BYPRODUCTS ${ctest_file}
        VERBATIM)
    # A suite list that the build has not written yet is a failing entry, not silence.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    file(WRITE ${include_file}
        "if(EXISTS \"${ctest_file}\")\n"
        "    include(\"${ctest_file}\")\n"
        "else()\n"
        "    add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# pellaw_bench(<name> SOURCES ... [LIBS ...])
function(pellaw_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# pellaw_embed_file(<target> <symbol> <file>)
# Builds <file> into <target> as `extern const std::uint8_t <symbol>[]` and
# `extern const std::size_t <symbol>Size` (namespace pellaw_data), so the library needs no data
# directory at run time. The file stays the one source of truth; a change re-runs the configure.
function(pellaw_embed_file target symbol file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    file(SIZE ${file} size)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
    if(size EQUAL 0)
        set(bytes "0")
    endif()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    string(CONCAT text "// Generated from ${file}; do not edit.\n#include <cstddef>\n#include <cstdint>\n"
             "namespace pellaw_data {\nextern const std::uint8_t ${symbol}[];\n"
             "extern const std::size_t ${symbol}Size;\n"
             "const std::uint8_t ${symbol}[] = {\n${bytes}\n};\n"
             "const std::size_t ${symbol}Size = ${size};\n}\n")
    if(EXISTS ${out})
        file(READ ${out} old)
    endif()
    if(NOT "${old}" STREQUAL "${text}")
        file(WRITE ${out} "${text}")
    endif()
    target_sources(${target} PRIVATE ${out})
endfunction()

# pellaw_apply_unity_exclusions()
# Leaves out of the unity batches the sources listed in cmake/UnityExclusions.cmake (pairs of
# target and source path from the top folder; `*` turns batching off for the whole target).
function(pellaw_apply_unity_exclusions)
    include(${CMAKE_SOURCE_DIR}/cmake/UnityExclusions.cmake)
    set(items ${PELLAW_UNITY_EXCLUDED})
    while(items)
        list(POP_FRONT items target file)
        if(NOT TARGET ${target})
            continue()
        endif()
        if(file STREQUAL "*")
            set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
        else()
            set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endwhile()
endfunction()
