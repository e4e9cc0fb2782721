# The record of the programs tested holds only a full run that passed: real
# ctest runs of a small suite of three tests (one passes, one that a file
# decides, one that skips itself) and one "program", then the record made of
# each run's report, as the release's workflows make it.
#   cmake -DSCRATCH=DIR -DRECORD=record_tested.cmake -DCTEST=CTEST -P record_tested_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(WRITE ${SCRATCH}/PROGRAM "a program\n")
file(WRITE ${SCRATCH}/CTestTestfile.cmake "
add_test(passes \"${CMAKE_COMMAND}\" -E true)
add_test(decides \"${CMAKE_COMMAND}\" -E compare_files verdict passing)
add_test(skips \"${CMAKE_COMMAND}\" -E false)
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 1)
")
file(WRITE ${SCRATCH}/passing "pass\n")
set(record ${SCRATCH}/tested-programs.sha256)

function(run_tests verdict)
    file(WRITE ${SCRATCH}/verdict "${verdict}\n")
    execute_process(COMMAND ${CTEST} ${ARGN} --output-junit tests.xml WORKING_DIRECTORY ${SCRATCH}
                    OUTPUT_QUIET ERROR_QUIET)
endfunction()
# expect_record(yes|no WHY): the record made now, and its line.
function(expect_record want why)
    execute_process(COMMAND ${CMAKE_COMMAND} -DOUTPUT=${record} -DREPORT=${SCRATCH}/tests.xml -DCTEST=${CTEST}
                            -DPROGRAMS=${SCRATCH}/PROGRAM -P ${RECORD}
                    RESULT_VARIABLE status ERROR_VARIABLE said OUTPUT_QUIET)
    if(want STREQUAL "yes")
        file(SHA256 ${SCRATCH}/PROGRAM program_hash)
        if(NOT status EQUAL 0 OR NOT EXISTS ${record})
            message(FATAL_ERROR "${why}: no record (${said})")
        endif()
        file(READ ${record} recorded)
        if(NOT recorded MATCHES "^${program_hash}  PROGRAM\n[0-9a-f]+  tests.xml\n$")
            message(FATAL_ERROR "${why}: the record is\n${recorded}")
        endif()
    else()
        if(status EQUAL 0 OR EXISTS ${record})
            message(FATAL_ERROR "${why}: a record was made")
        endif()
        # CMake wraps its messages.
        string(REGEX REPLACE "[ \n]+" " " said "${said}")
        if(NOT said MATCHES "No record of the programs tested: ${ARGN}")
            message(FATAL_ERROR "${why}: the reason given is\n${said}")
        endif()
    endif()
endfunction()

run_tests(pass)
expect_record(yes "every test passed or skipped itself")
run_tests(fail)
expect_record(no "a test failed after an earlier record" "decides failed in the last run")
run_tests(pass -R passes)
expect_record(no "only some tests ran" "decides was not run in the last run")
run_tests(pass)
# The report set a minute back, not the program ahead: nothing the build
# holds may be newer than the next moment.
execute_process(COMMAND touch -d "-1 minute" ${SCRATCH}/tests.xml)
expect_record(no "the program was built after the tests ran" ".*PROGRAM was built after the last run of the tests")
file(REMOVE ${SCRATCH}/tests.xml)
expect_record(no "no report" "no report of a test run")
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "a record only of a full run that passed")
