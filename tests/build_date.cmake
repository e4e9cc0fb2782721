# A build three days after its commit, as CI may make it, writes the dates
# the release's archives hold: the man page's is the commit's day, not the
# clock's.
#   cmake -DSOURCE=DIR -DSCRATCH=DIR -DFAKETIME=PROGRAM -DGIT=PROGRAM -P build_date.cmake
execute_process(COMMAND ${GIT} -C ${SOURCE} log -1 --format=%ct OUTPUT_VARIABLE epoch
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} is no git checkout")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP commit_day "%Y-%m-%d" UTC)
unset(ENV{SOURCE_DATE_EPOCH})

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
string(FIND "${heading}" "\"${commit_day}\"" found)
if(found EQUAL -1)
    string(REPLACE "\"" "'" heading "${heading}")
    message(FATAL_ERROR "three days after its commit of ${commit_day}, the man page says: ${heading}")
endif()
message(STATUS "three days after its commit, the man page says ${commit_day}")
file(REMOVE_RECURSE ${SCRATCH})
