# Helpers shared by every component, test and benchmark.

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

# pellaw_test(<name> SOURCES ... [LIBS ...] [WHOLE ...] [LABEL unit|sim|hw] [TSAN])
# One GoogleTest executable per area. WHOLE links libraries entirely (for their registrations).
# TSAN marks a suite that runs threads and loads no OpenCV: the ThreadSanitizer tree builds and
# runs only those (target `tsan_tests`, label `tsan`).
function(pellaw_test name)
    cmake_parse_arguments(ARG "TSAN" "LABEL" "SOURCES;LIBS;WHOLE" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    foreach(lib IN LISTS ARG_WHOLE)
        target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endforeach()
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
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
    gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
endfunction()

# pellaw_bench(<name> SOURCES ... [LIBS ...])
function(pellaw_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
