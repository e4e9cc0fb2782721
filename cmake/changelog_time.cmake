# ratelok_changelog_time(CHANGELOG VARIABLE): the time of the newest entry of
# a changelog in Debian's format, as seconds since 1970, from its trailer
# line (" -- Name <mail>  Tue, 22 Dec 2026 12:00:00 +0000"); empty where the
# file holds none. Every date a build writes is that one, the release's, as
# Debian's own build of a package takes it from its changelog.
function(ratelok_changelog_time changelog variable)
    set(${variable} "" PARENT_SCOPE)
    file(STRINGS ${changelog} trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    if(NOT trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
        return()
    endif()
    set(day ${CMAKE_MATCH_1})
    list(FIND months ${CMAKE_MATCH_2} month)
    set(year ${CMAKE_MATCH_3})
    math(EXPR seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
    math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
    if(month EQUAL -1)
        return()
    endif()
    # Days since 1970-01-01 of a date of the proleptic Gregorian calendar,
    # counted from March so that a leap day ends the year.
    math(EXPR month "${month} + 1")
    if(month LESS_EQUAL 2)
        math(EXPR year "${year} - 1")
        math(EXPR month "${month} + 9")
    else()
        math(EXPR month "${month} - 3")
    endif()
    math(EXPR era "${year} / 400")
    math(EXPR year_of_era "${year} - ${era} * 400")
    math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
    math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
    math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
    math(EXPR time "${days} * 86400 + ${seconds} - (${offset})")
    set(${variable} ${time} PARENT_SCOPE)
endfunction()

# As a script, for the release scripts:
#   cmake -DCHANGELOG=FILE -P changelog_time.cmake   prints the time
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED CHANGELOG)
    ratelok_changelog_time(${CHANGELOG} time)
    if(NOT time)
        message(FATAL_ERROR "${CHANGELOG} has no entry with a date")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${time})
endif()
