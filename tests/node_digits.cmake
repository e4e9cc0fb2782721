# Configures the project with lists of node digits as a sysop might give
# them, and checks what the configure says and builds:
#   cmake -DSOURCE=DIR -DSCRATCH=DIR -P node_digits.cmake
# Each case: the list (its entries between commas), whether the configure
# succeeds, and a text it must say.
set(cases
    "a,A,1,1" ON  "RATELOK_FILE_DIGITS names some programs twice"
    "-"       OFF "RATELOK_FILE_DIGITS is empty: give the node digits to build a program for"
    ",,"      OFF "RATELOK_FILE_DIGITS is empty"
    "1,10"    OFF "RATELOK_FILE_DIGITS holds '10': a node digit is one of 0 to 9 or A to Z")
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(at RANGE 0 ${last} 3)
    math(EXPR succeeds_at "${at} + 1")
    math(EXPR says_at "${at} + 2")
    list(GET cases ${at} digits)
    list(GET cases ${succeeds_at} succeeds)
    list(GET cases ${says_at} says)
    string(REPLACE "," ";" digits "${digits}")
    string(REPLACE "-" "" digits "${digits}")
    file(REMOVE_RECURSE ${SCRATCH})
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -DRATELOK_BUILD_TESTS=OFF
                            "-DRATELOK_FILE_DIGITS=${digits}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX REPLACE "[ \n]+" " " said "${output}")
    if(succeeds AND NOT status EQUAL 0 OR NOT succeeds AND status EQUAL 0)
        message(FATAL_ERROR "RATELOK_FILE_DIGITS='${digits}': the configure ended with ${status}:\n${output}")
    endif()
    string(FIND "${said}" "${says}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "RATELOK_FILE_DIGITS='${digits}' does not say \"${says}\":\n${output}")
    endif()
    if(succeeds)
        file(STRINGS ${SCRATCH}/CMakeCache.txt cache)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH} --target help OUTPUT_VARIABLE targets)
        string(REGEX MATCHALL "\\.\\.\\. RATELOK[0-9A-Z]+\n" programs "${targets}")
        string(REGEX REPLACE "\\.\\.\\. |\n" "" programs "${programs}")
        list(SORT programs)
        if(NOT programs STREQUAL "RATELOK1;RATELOKA")
            message(FATAL_ERROR "RATELOK_FILE_DIGITS='${digits}' builds ${programs}")
        endif()
    endif()
    message(STATUS "RATELOK_FILE_DIGITS='${digits}': ${says}")
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
