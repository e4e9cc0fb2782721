# Runs a RATELOK program on a fresh copy of the sample drop file in a scratch
# folder and shows the speed line before and after.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(door_file "${SCRATCH}/DORINFO${DIGIT}.DEF")
file(COPY_FILE "${SAMPLE}" "${door_file}")

function(show_speed_line label)
    file(STRINGS "${door_file}" lines)
    list(GET lines 4 speed_line)
    string(STRIP "${speed_line}" speed_line)
    message("${label}: ${speed_line}")
endfunction()

cmake_path(GET PROGRAM FILENAME program_name)
message("In ${SCRATCH}:")
show_speed_line("speed line before")
message("running: ${program_name} ${RATE}")
execute_process(COMMAND "${PROGRAM}" ${RATE} WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program_name} ended with status ${status}")
endif()
show_speed_line("speed line after ")
