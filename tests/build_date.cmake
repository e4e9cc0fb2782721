# A build three days after its commit, as CI may make it, writes the dates
# the release's archives hold: the man page's is the day of the changelog's
# newest entry, not the clock's.
#   cmake -DSOURCE=DIR -DSCRATCH=DIR -DFAKETIME=PROGRAM -P build_date.cmake
file(STRINGS ${SOURCE}/packaging/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    message(FATAL_ERROR "packaging/changelog has no dated entry: ${trailer}")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
if(month LESS 10)
    set(month 0${month})
endif()
set(day ${CMAKE_MATCH_1})
if(day LESS 10)
    set(day 0${day})
endif()
set(release_day ${CMAKE_MATCH_3}-${month}-${day})

file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${FAKETIME} -f +3d ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -DRATELOK_BUILD_TESTS=OFF
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
    execute_process(COMMAND ${FAKETIME} -f +3d ${CMAKE_COMMAND} --build ${SCRATCH} --target RATELOK1-man
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
endif()
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the build three days on failed:\n${output}")
endif()
file(STRINGS ${SCRATCH}/man/RATELOK1.1 heading LIMIT_COUNT 1)
string(FIND "${heading}" "\"${release_day}\"" found)
if(found EQUAL -1)
    string(REPLACE "\"" "'" heading "${heading}")
    message(FATAL_ERROR "three days after its commit, with a changelog of ${release_day}, the man page says: ${heading}")
endif()
message(STATUS "three days after its commit, the man page says ${release_day}")
file(REMOVE_RECURSE ${SCRATCH})
