// DOSRUN ERRFILE TAILFILE PROGRAM [SCREENFILE [FAULT]]: runs PROGRAM with the
// bytes of TAILFILE as its command tail and its standard error (handle 2) in
// ERRFILE (or on the screen, where ERRFILE is -), then ends with PROGRAM's
// exit status, for a batch file to read from ERRORLEVEL. With SCREENFILE
// (not -), the text screen (characters and their colours, from B800:0000)
// goes into it once PROGRAM has ended. FAULT is what DOS does at PROGRAM's
// Nth rename (int 21h, AH=56h): "Fn" fails it, as DOS fails one it may not
// make ("access denied"); "Cn" makes it a Ctrl-C, as DOS does with BREAK ON
// when the key comes at that call (int 23h), and then makes it. The tests
// run the DOS programs under DOSBox through it: COMMAND.COM can neither
// redirect handle 2 nor pass every byte of a command tail as it is.
#include "runtime/dos_call.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <string_view>

// What DOS does at the program's renames: every call of int 21h passes
// through the hook first, and goes on to DOS's own (`dosrun_dos`) but for
// the fault's rename. Reached from the program run, whose segment registers
// are its own: the hook's data is read through CS.
extern "C" {
std::uint16_t dosrun_dos[2];  // DOS's int 21h: offset, segment
std::uint16_t dosrun_renames_left;
char dosrun_fault;
}
asm(R"(
    .text
    .code16gcc
dosrun_hook:
    cmpb $0x56, %ah
    jne 1f
    decw %cs:dosrun_renames_left
    jnz 1f
    cmpb $'C', %cs:dosrun_fault
    je 2f
    pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)
    popw %bp
    movw $5, %ax
    iretw
2:
    int $0x23
1:
    ljmpw *%cs:dosrun_dos
)");
extern "C" char dosrun_hook[];

namespace {

using runtime::dos::offset;
using runtime::dos::registers;

std::uint16_t our_segment()
{
    std::uint16_t segment;
    asm("movw %%cs, %0" : "=r"(segment));
    return segment;
}

// The next word of `text`, as an ASCIIZ name in `into`.
std::string_view next_word(std::string_view& text, char (&into)[80])
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    std::size_t size = 0;
    while (!text.empty() && text.front() != ' ' && size + 1 < sizeof into) {
        into[size++] = text.front();
        text.remove_prefix(1);
    }
    into[size] = '\0';
    return {into, size};
}

char error_path[80];
char tail_path[80];
char program_path[80];
char screen_path[80];
constexpr std::uint16_t screen_size = 80 * 25 * 2;
unsigned char screen[screen_size];
unsigned char child_tail[128];  // a length byte, the text, a CR

// DOS's EXEC parameter block: the environment to inherit, the command tail,
// and the two FCBs of the PSP, each a far pointer.
struct [[gnu::packed]] exec_block {
    std::uint16_t environment;
    std::uint16_t tail_offset, tail_segment;
    std::uint16_t fcb1_offset, fcb1_segment;
    std::uint16_t fcb2_offset, fcb2_segment;
} block;

}  // namespace

int main(int, char**)
{
    runtime::start("DOSRUN");
    std::string_view words = runtime::command_tail(0, nullptr);
    std::string_view const error_name = next_word(words, error_path);
    std::string_view const tail_name = next_word(words, tail_path);
    std::string_view const program = next_word(words, program_path);
    std::string_view screen_name = next_word(words, screen_path);
    char fault_word[80];
    std::string_view const fault = next_word(words, fault_word);
    if (program.empty() || (!fault.empty() && (fault.size() != 2 || (fault[0] != 'F' && fault[0] != 'C')
                                               || fault[1] < '1' || fault[1] > '9')))
        runtime::stop({"needs ERRFILE TAILFILE PROGRAM [SCREENFILE [Fn|Cn]]"}, "");
    if (screen_name == "-")
        screen_name = {};

    // A .COM program holds all memory: give back all but 64 KiB, so that
    // there is room for the program run.
    registers shrink{.ax = 0x4a00, .bx = 0x1000};
    asm volatile("movw %%cs, %%ax\n\tmovw %%ax, %%es" : : : "ax");
    if (runtime::dos::call(shrink))
        runtime::stop({"cannot shrink its memory"}, "");

    registers open_tail{.ax = 0x3d00, .dx = offset(tail_path)};
    if (runtime::dos::call(open_tail))
        runtime::stop({"cannot open ", tail_name}, "");
    registers read_tail{.ax = 0x3f00, .bx = open_tail.ax, .cx = 126, .dx = offset(child_tail + 1)};
    if (runtime::dos::call(read_tail))
        runtime::stop({"cannot read ", tail_name}, "");
    child_tail[0] = static_cast<unsigned char>(read_tail.ax);
    child_tail[1 + read_tail.ax] = '\r';

    if (error_name != "-") {
        registers create_error{.ax = 0x3c00, .cx = 0, .dx = offset(error_path)};
        if (runtime::dos::call(create_error))
            runtime::stop({"cannot create ", error_name}, "");
        registers onto_handle_2{.ax = 0x4600, .bx = create_error.ax, .cx = 2};
        if (runtime::dos::call(onto_handle_2))
            runtime::stop({"cannot redirect standard error to ", error_name}, "");
    }

    std::uint16_t const segment = our_segment();
    if (!fault.empty()) {
        dosrun_fault = fault[0];
        dosrun_renames_left = static_cast<std::uint16_t>(fault[1] - '0');
        registers dos{.ax = 0x3521};
        std::uint16_t dos_segment;
        asm volatile("int $0x21\n\tmovw %%es, %0" : "=r"(dos_segment), "+a"(dos.ax), "=b"(dos.bx) : : "memory");
        asm volatile("pushw %%ds\n\tpopw %%es" : : : "memory");
        dosrun_dos[0] = dos.bx;
        dosrun_dos[1] = dos_segment;
        registers hook{.ax = 0x2521, .dx = offset(dosrun_hook)};
        runtime::dos::call(hook);
    }
    block = {0, offset(child_tail), segment, 0x5c, segment, 0x6c, segment};
    bool failed;
    std::uint16_t code = 0x4b00;
    // The program run leaves what it will in every register but the
    // segment registers and the stack pointer, the upper halves of the
    // 32-bit ones too: none of them is taken to hold what it held.
    std::uint16_t block_at = offset(&block);
    std::uint16_t program_at = offset(program_path);
    // DOS 2 lost every register in EXEC, the stack pointer too; DOSBox keeps
    // them, but the segment registers are set again all the same.
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw %%ds, %%si\n\t"
                 "movw %%si, %%es\n\t"
                 "int $0x21\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp"
                 : "=@ccc"(failed), "+a"(code), "+b"(block_at), "+d"(program_at)
                 :
                 : "cx", "si", "di", "memory");
    if (!fault.empty()) {
        // DOS puts back what a program's end needs (int 22h to 24h), and
        // nothing of int 21h.
        std::uint16_t ax = 0x2521;
        asm volatile("pushw %%ds\n\tmovw %2, %%ds\n\tint $0x21\n\tpopw %%ds"
                     : "+a"(ax)
                     : "d"(dosrun_dos[0]), "r"(dosrun_dos[1])
                     : "memory");
    }
    if (failed)
        runtime::stop({"cannot run ", program}, "");
    registers status{.ax = 0x4d00};
    runtime::dos::call(status);

    if (!screen_name.empty()) {
        for (std::uint16_t at = 0; at < screen_size; ++at) {
            unsigned char byte;
            asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(byte) : "r"(std::uint16_t{0xb800}), "b"(at));
            screen[at] = byte;
        }
        registers create_screen{.ax = 0x3c00, .cx = 0, .dx = offset(screen_path)};
        if (runtime::dos::call(create_screen))
            runtime::stop({"cannot create ", screen_name}, "");
        registers write_screen{.ax = 0x4000, .bx = create_screen.ax, .cx = screen_size, .dx = offset(screen)};
        if (runtime::dos::call(write_screen))
            runtime::stop({"cannot write ", screen_name}, "");
    }
    runtime::end(static_cast<runtime::exit_status>(status.ax & 0xff));
}
