# Run after a test executable is built: lists its GoogleTest suites and writes one ctest entry per
# suite (`<executable>:<Suite>`), so a suite's cases share one process instead of one each.
# Inputs (-D): EXE, NAME, OUT, LABELS and ENVIRONMENT ('|'-separated), SUITES (a regular
# expression: only the suites it matches get an entry; empty for all), and LONG: a file of
# "<entry> <seconds>" lines naming the suites that run longest, started first so that a fresh
# tree (which has no timings of its own yet) does not end with one of them running alone.
# WAITS (a regular expression) names the suites that spend their time waiting, not computing:
# each of their entries takes one of the resource "waits", every other entry one of the "cpus"
# (one per core, as scripts/test's resource file gives them), so that such a suite runs beside
# as many computing entries as there are cores rather than in place of one. Without a resource
# file, ctest ignores both.
execute_process(COMMAND "${EXE}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}): ${errors}")
endif()

# Parameter comments may hold any character; only the names matter here.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REGEX REPLACE "[][;\\\\\"]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

if(LONG AND EXISTS "${LONG}")
    file(STRINGS "${LONG}" long_lines REGEX "^[^# ]+ [0-9]+$")
    foreach(entry IN LISTS long_lines)
        string(REPLACE " " ";" entry "${entry}")
        list(GET entry 0 entry_name)
        list(GET entry 1 entry_cost)
        string(MAKE_C_IDENTIFIER "cost_${entry_name}" key)
        set(${key} ${entry_cost})
    endforeach()
endif()

string(REPLACE "|" ";" labels "${LABELS}")
string(REPLACE "|" ";" environment "${ENVIRONMENT}")
set(content "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.[ ]*$")
        set(suite "${CMAKE_MATCH_1}")
        if(SUITES AND NOT suite MATCHES "${SUITES}")
            continue()
        endif()
        set(test "${NAME}:${suite}")
        string(APPEND content "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
        string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${labels}]==]")
        if(environment)
            string(APPEND content " ENVIRONMENT [==[${environment}]==]")
        endif()
        string(MAKE_C_IDENTIFIER "cost_${test}" key)
        if(DEFINED ${key})
            string(APPEND content " COST ${${key}}")
        endif()
        if(WAITS AND suite MATCHES "${WAITS}")
            string(APPEND content " RESOURCE_GROUPS waits:1")
        else()
            string(APPEND content " RESOURCE_GROUPS cpus:1")
        endif()
        string(APPEND content ")\n")
    endif()
endforeach()
file(WRITE "${OUT}" "${content}")
