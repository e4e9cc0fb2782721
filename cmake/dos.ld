/* A DOS .COM program: one 64 KiB segment that DOS loads at offset 100h, right
 * after the program's PSP. The file holds code and data; .bss and the stack
 * follow it in memory, and the start-up code checks that they fit. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    /* A jump over the program's name and version (src/version.cpp.in), for
     * TYPE to show, then the start-up code. */
    .text : {
        KEEP(*(.text.start))
        KEEP(*(.ratelok))
        __start_code = .;
        KEEP(*(.text.entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* The start-up code runs no constructors: every static must be constant. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    __file_end = .;
    .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.* COMMON) __bss_end = .; }
    __memory_end = __bss_end + 4096;    /* and a 4 KiB stack */
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array*) }
}

ASSERT(SIZEOF(.init_array) == 0, "a static needs a constructor, which a .COM program never runs")
/* TYPE shows the jump's bytes before the text's CR returns over them: none may
 * end the text (Ctrl-Z) or move the cursor. */
ASSERT(__start_code == 0x103 || (((__start_code - 0x103) & 0xff) != 0x1a
                                  && ((__start_code - 0x103) & 0xff) > 0x0d && __start_code - 0x103 < 0x100),
       "the jump over the version text holds a byte that TYPE would not show")
ASSERT(__file_end - 0x100 <= 9216, "a .COM program must fit in 9 KiB")
ASSERT(__memory_end <= 0xff00, "code, data and stack must fit in one segment")
