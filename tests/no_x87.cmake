# Fails where a DOS program's code holds an x87 instruction: a 386SX or a
# 486SX without a maths co-processor cannot run one.
#   cmake -DOBJDUMP=objdump -DPROGRAMS="A.elf;B.elf" -P no_x87.cmake
foreach(program IN LISTS PROGRAMS)
    # 16-bit code, as DOS runs it; the listing's lines are address, bytes, instruction.
    execute_process(COMMAND ${OBJDUMP} -d -m i8086 ${program}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT listing MATCHES "\tint +\\$0x21")
        message(FATAL_ERROR "${OBJDUMP} cannot list the code of ${program}")
    endif()
    # Every x87 instruction's name begins with f, and no other's does but the
    # fs prefix standing alone.
    string(REGEX MATCHALL "\n[^\t\n]*\t[^\t\n]*\t(f[a-rt-z][a-z0-9]*|fs[a-z0-9]+)( [^\n]*)?" found "${listing}")
    if(found)
        string(REPLACE ";" "" found "${found}")
        message(FATAL_ERROR "${program} holds x87 instructions:${found}")
    endif()
    message(STATUS "${program}: no x87 instruction")
endforeach()
