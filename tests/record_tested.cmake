# Records the SHA-256 of every program the tests ran, and of what strip makes
# of it where the install strips it, so that the release ships nothing that
# no test ran and test-release can prove it; only where the last run of the
# tests, as ctest reported it (REPORT, its JUnit file), ran every test of the
# build, none failed, and none was left out but those that skip themselves,
# and came after every program was built.
#   cmake -DOUTPUT=FILE -DREPORT=JUNIT -DCTEST=CTEST -DPROGRAMS=A|B|...
#         [-DSTRIP=TOOL | -DSTRIP_FROM=CMAKECACHE] -P record_tested.cmake
# Each program is named by its path from OUTPUT's folder, as sha256sum -c
# reads it there; the report is recorded too, so that the record no longer
# holds once the tests run again, whatever that run ends with.
cmake_minimum_required(VERSION 3.25)
get_filename_component(folder ${OUTPUT} DIRECTORY)
# No record from before stays beside a run that gets none.
file(REMOVE ${OUTPUT})
function(no_record why)
    message(FATAL_ERROR "No record of the programs tested: ${why}")
endfunction()

if(NOT EXISTS ${REPORT})
    no_record("no report of a test run (${REPORT})")
endif()
execute_process(COMMAND ${CTEST} --show-only=json-v1 WORKING_DIRECTORY ${folder}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    no_record("ctest cannot list the tests")
endif()
string(JSON count LENGTH "${listing}" tests)
file(READ ${REPORT} report)
string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]*status=\"[a-z]*\">[ \t\r\n]*(<skipped message=\"[^\"]*\")?"
       cases "${report}")
set(outcomes "")
foreach(case IN LISTS cases)
    string(REGEX REPLACE "^<testcase name=\"([^\"]*)\".*$" "\\1" name "${case}")
    string(REGEX REPLACE "^.*status=\"([a-z]*)\".*$" "\\1" status "${case}")
    string(REPLACE "&lt;" "<" name "${name}")
    string(REPLACE "&gt;" ">" name "${name}")
    string(REPLACE "&quot;" "\"" name "${name}")
    string(REPLACE "&amp;" "&" name "${name}")
    # A test skips itself by its exit status or its output; one not run
    # because it could not start, or because a test it needs failed, failed.
    if(status STREQUAL "notrun" AND case MATCHES "message=\"SKIP_(RETURN_CODE=|REGULAR_EXPRESSION)")
        set(status "run")
    endif()
    list(APPEND outcomes "${name}=${status}")
endforeach()
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
    string(JSON name GET "${listing}" tests ${index} name)
    if(NOT "${name}=run" IN_LIST outcomes)
        if("${name}=fail" IN_LIST outcomes)
            no_record("${name} failed in the last run")
        endif()
        no_record("${name} was not run in the last run")
    endif()
endforeach()
string(REPLACE "|" ";" programs "${PROGRAMS}")
if(DEFINED STRIP_FROM)
    # A cross build's own strip, which its install uses.
    file(STRINGS ${STRIP_FROM} strip_line REGEX "^CMAKE_STRIP:")
    string(REGEX REPLACE "^[^=]*=" "" STRIP "${strip_line}")
endif()
set(record "")
foreach(program IN LISTS programs)
    if(NOT EXISTS ${program})
        no_record("${program}, which the tests ran, is not there")
    endif()
    if(${program} IS_NEWER_THAN ${REPORT} AND NOT ${REPORT} IS_NEWER_THAN ${program})
        no_record("${program} was built after the last run of the tests")
    endif()
    file(RELATIVE_PATH name ${folder} ${program})
    file(SHA256 ${program} hash)
    string(APPEND record "${hash}  ${name}\n")
    if(STRIP)
        get_filename_component(base ${program} NAME)
        set(copy ${OUTPUT}.strip/${base})
        file(MAKE_DIRECTORY ${OUTPUT}.strip)
        file(COPY_FILE ${program} ${copy})
        execute_process(COMMAND ${STRIP} ${copy} RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "${STRIP} ${copy} failed")
        endif()
        file(SHA256 ${copy} hash)
        string(APPEND record "${hash}  ${name} (stripped)\n")
    endif()
endforeach()
file(REMOVE_RECURSE ${OUTPUT}.strip)
file(RELATIVE_PATH name ${folder} ${REPORT})
file(SHA256 ${REPORT} hash)
string(APPEND record "${hash}  ${name}\n")
file(WRITE ${OUTPUT} "${record}")
list(LENGTH programs count)
message(STATUS "${count} programs tested, recorded in ${OUTPUT}")
