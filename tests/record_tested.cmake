# Records the SHA-256 of every program the tests ran, once they have all run,
# and of what strip makes of it where the install strips it, so that the
# release ships nothing that no test ran and test-release can prove it.
#   cmake -DOUTPUT=FILE -DPROGRAMS=A|B|... [-DSTRIP=TOOL | -DSTRIP_FROM=CMAKECACHE] -P record_tested.cmake
# Each program is named by its path from OUTPUT's folder, as sha256sum -c
# reads it there.
string(REPLACE "|" ";" programs "${PROGRAMS}")
if(DEFINED STRIP_FROM)
    # A cross build's own strip, which its install uses.
    file(STRINGS ${STRIP_FROM} strip_line REGEX "^CMAKE_STRIP:")
    string(REGEX REPLACE "^[^=]*=" "" STRIP "${strip_line}")
endif()
get_filename_component(folder ${OUTPUT} DIRECTORY)
set(record "")
foreach(program IN LISTS programs)
    if(NOT EXISTS ${program})
        message(FATAL_ERROR "${program}, which the tests ran, is not there")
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
file(WRITE ${OUTPUT} "${record}")
list(LENGTH programs count)
message(STATUS "${count} programs tested, recorded in ${OUTPUT}")
