// The DOS programs' start-up code: what runs between DOS's loading of a
// .COM file and main.

// DOS enters a .COM program at offset 100h with every segment register on
// its PSP. Before any 32-bit instruction, the start-up code makes sure it
// runs on a 386: an 8086 keeps the top four bits of FLAGS set, a 286 in real
// mode keeps them clear, only a 386 or later lets them change. Then it checks
// that .bss and the stack fit below the stack pointer DOS gave it, clears
// .bss, and calls main with the 32-bit calls the compiler's 16-bit code uses.
//
// The program's first bytes jump over its name and version, which cmake/dos.ld
// puts between the jump and the code that follows.
asm(R"(
    .section .text.start, "ax", @progbits
    .code16gcc
    .globl _start
_start:
    jmp __start_code

    .section .text.entry, "ax", @progbits
    cld
    pushfw
    popw %ax
    movw %ax, %cx
    orw $0xf000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    pushw %cx
    popfw
    testw $0xf000, %ax
    jz .Lno_386
    andw $0xf000, %ax
    cmpw $0xf000, %ax
    je .Lno_386

    movw $__memory_end, %ax
    cmpw %ax, %sp
    jb .Lno_memory
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    movzwl %sp, %esp
    pushl $0
    pushl $0
    calll main
    movb $0x4c, %ah
    int $0x21

.Lno_386:
    movw $.Lno_386_text, %dx
    jmp .Lstop
.Lno_memory:
    movw $.Lno_memory_text, %dx
.Lstop:
    movb $0x09, %ah
    int $0x21
    movw $0x4c01, %ax
    int $0x21

    .section .rodata.start, "a", @progbits
.Lno_386_text:
    .ascii "RATELOK needs a 386 or later\r\n$"
.Lno_memory_text:
    .ascii "RATELOK: not enough memory\r\n$"

    .text
)");
