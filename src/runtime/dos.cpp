// The run-time layer on DOS: a .COM program for a 386 or later, calling DOS
// through int 21h. Nothing of a C or C++ library is linked, so the little it
// would give (the start-up code, memcpy and the like) is here too. The whole
// program lives in one 64 KiB segment: code, data, the stack and the PSP that
// DOS puts before it, so a pointer is an offset in that segment.
#include "runtime/dos_call.hpp"
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>

// DOS enters a .COM program at offset 100h with every segment register on
// its PSP. Before any 32-bit instruction, the start-up code makes sure it
// runs on a 386: an 8086 keeps the top four bits of FLAGS set, a 286 in real
// mode keeps them clear, only a 386 or later lets them change. Then it checks
// that .bss and the stack fit below the stack pointer DOS gave it, clears
// .bss, and calls main with the 32-bit calls the compiler's 16-bit code uses.
asm(R"(
    .section .text.start, "ax", @progbits
    .code16gcc
    .globl _start
_start:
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

// What the compiler may call for copies, fills and comparisons of memory.
extern "C" {

void* memcpy(void* to, void const* from, std::size_t size)
{
    void* const start = to;
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return start;
}

void* memmove(void* to, void const* from, std::size_t size)
{
    if (to <= from || static_cast<char const*>(from) + size <= to)
        return memcpy(to, from, size);
    void* const start = to;
    to = static_cast<char*>(to) + size - 1;
    from = static_cast<char const*>(from) + size - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
    return start;
}

void* memset(void* to, int value, std::size_t size)
{
    void* const start = to;
    asm volatile("rep stosb" : "+D"(to), "+c"(size) : "a"(value) : "memory");
    return start;
}

int memcmp(void const* left, void const* right, std::size_t size)
{
    auto const* a = static_cast<unsigned char const*>(left);
    auto const* b = static_cast<unsigned char const*>(right);
    for (; size > 0; --size, ++a, ++b)
        if (*a != *b)
            return *a - *b;
    return 0;
}

void* memchr(void const* bytes, int value, std::size_t size)
{
    for (auto const* at = static_cast<unsigned char const*>(bytes); size > 0; --size, ++at)
        if (*at == static_cast<unsigned char>(value))
            return const_cast<unsigned char*>(at);
    return nullptr;
}

std::size_t strlen(char const* text)
{
    std::size_t size = 0;
    while (text[size] != '\0')
        ++size;
    return size;
}

// A call of a pure virtual function: a fault in the program itself.
void __cxa_pure_virtual() { runtime::stop("cannot go on", "", "an unexpected error"); }

}  // extern "C"

// Where the C++ library's checks would throw, as std::string_view's substr
// past the end: a fault in the program itself.
namespace std {
void __throw_out_of_range_fmt(char const*, ...) { runtime::stop("cannot go on", "", "an unexpected error"); }
}  // namespace std

namespace runtime {

namespace {

using dos::offset;
using dos::registers;

// The PSP, at the start of the program's segment.
constexpr std::uintptr_t psp_environment = 0x2c;  // the segment of the environment
constexpr std::uintptr_t psp_command_tail = 0x80;  // a length byte, then the text and a CR

constexpr std::uint16_t block_size = 16 * 1024;
char block[block_size];

constexpr std::uint16_t no_handle = 0xffff;
constexpr std::uint16_t error_file_not_found = 2;
constexpr std::uint16_t error_path_not_found = 3;
constexpr std::uint16_t error_access_denied = 5;
constexpr std::uint16_t error_failed_on_int_24h = 83;

std::uint16_t dos_version;  // major in the high byte

// The run's files, as ASCIIZ names in the current folder: the drop file,
// the temporary file, and the old drop file during the replace.
char input_path[13];
char output_path[13];
char backup_path[13];
std::uint16_t pending_output = no_handle;
bool output_pending = false;  // made by this run and not yet put in place

std::string_view set_name(char (&path)[13], std::string_view name)
{
    std::size_t const size = name.size() < 12 ? name.size() : 12;
    for (std::size_t i = 0; i < size; ++i)
        path[i] = name[i];
    path[size] = '\0';
    return {path, size};
}

std::string_view name_of(char const (&path)[13]) { return path; }

// DOS's error codes in words, as DOS's own messages give them.
std::string_view reason_for(std::uint16_t code)
{
    switch (code) {
    case 2: return "File not found";
    case 3: return "Path not found";
    case 4: return "Too many open files";
    case 5: return "Access denied";
    case 6: return "Invalid handle";
    case 15: return "Invalid drive";
    case 19: return "Disk write-protected";
    case 21: return "Drive not ready";
    case 29: return "Write fault";
    case 30: return "Read fault";
    case 32: return "Sharing violation";
    case 33: return "Lock violation";
    case 80: return "File exists";
    case error_failed_on_int_24h: return "the drive reported an error";
    }
    static char text[] = "DOS error 00000";
    char* end = text + sizeof text - 1;
    char* digit = end;
    do {
        *--digit = static_cast<char>('0' + code % 10);
        code /= 10;
    } while (code != 0);
    std::size_t const prefix = sizeof "DOS error " - 1;
    std::size_t const digits = static_cast<std::size_t>(end - digit);
    memmove(text + prefix, digit, digits);
    return {text, prefix + digits};
}

[[noreturn]] void fail(std::string_view action, std::string_view name, std::uint16_t code)
{
    stop(action, name, reason_for(code));
}

// A line's action with a file name in it, as "cannot rename DORINFO1.TMP to".
std::string_view joined(std::string_view first, std::string_view second, std::string_view third)
{
    static char text[48];
    std::size_t size = 0;
    for (std::string_view part : {first, second, third})
        for (char c : part)
            if (size < sizeof text)
                text[size++] = c;
    return {text, size};
}

bool close(std::uint16_t handle, std::uint16_t& code)
{
    registers r{.ax = 0x3e00, .bx = handle};
    bool const failed = dos::call(r);
    code = r.ax;
    return !failed;
}

bool exists(char const* path)
{
    registers r{.ax = 0x4300, .dx = offset(path)};
    return !dos::call(r);
}

// Removes the file at `path` if there is one.
bool remove(char const* path, std::uint16_t& code)
{
    registers attributes{.ax = 0x4300, .dx = offset(path)};
    if (dos::call(attributes)) {
        code = attributes.ax;
        return code == error_file_not_found;
    }
    // DOS removes no folder this way; some versions then say only that no
    // file was found, so it is said here as DOS itself says it.
    if ((attributes.cx & 0x10) != 0) {
        code = error_access_denied;
        return false;
    }
    registers r{.ax = 0x4100, .dx = offset(path)};
    bool const failed = dos::call(r);
    code = r.ax;
    return !failed;
}

bool rename(char const* from, char const* to, std::uint16_t& code)
{
    registers r{.ax = 0x5600, .dx = offset(from), .di = offset(to)};
    bool const failed = dos::call(r);
    code = r.ax;
    return !failed;
}

// The command tail as DOS gave it, copied before anything can overwrite it:
// DOS's default disk transfer area shares its place in the PSP.
char tail[127];
std::size_t tail_size;

void keep_command_tail()
{
    auto const* psp = reinterpret_cast<unsigned char const*>(psp_command_tail);
    std::size_t const size = psp[0] < 126 ? psp[0] : 126;
    while (tail_size < size && psp[1 + tail_size] != '\r') {
        tail[tail_size] = static_cast<char>(psp[1 + tail_size]);
        ++tail_size;
    }
}

// A critical error (a drive not ready, a write-protected disk) would have
// DOS ask "Abort, Retry, Fail?" and wait for a key. A door's batch file has
// nobody to answer: the call fails instead, and the run stops with a line.
asm(R"(
    .section .text.fail_on_critical_error, "ax", @progbits
    .code16gcc
fail_on_critical_error:
    movb $3, %al
    iretw
    .text
)");
extern "C" char fail_on_critical_error[];

}  // namespace

void prepare_process()
{
    keep_command_tail();
    registers version{.ax = 0x3000};
    dos::call(version);
    dos_version = static_cast<std::uint16_t>((version.ax & 0xff) << 8 | version.ax >> 8);
    if (dos_version < 0x0300)
        stop("cannot run", "", "it needs DOS 3.0 or later");
    // DOS restores its own handler when the program ends.
    registers handler{.ax = 0x2524, .dx = offset(fail_on_critical_error)};
    dos::call(handler);
}

void end(exit_status status)
{
    registers r{.ax = static_cast<std::uint16_t>(0x4c00 | status)};
    dos::call(r);
    __builtin_unreachable();
}

input_file::~input_file()
{
    std::uint16_t ignored;
    if (handle_ != no_handle)
        close(static_cast<std::uint16_t>(handle_), ignored);
}

std::string_view input_file::read()
{
    registers r{.ax = 0x3f00, .bx = static_cast<std::uint16_t>(handle_), .cx = block_size,
                .dx = offset(block)};
    if (dos::call(r))
        fail("cannot read", name_, r.ax);
    return {block, r.ax};
}

input_file open_input(std::string_view dos_name, std::string_view advice_when_missing)
{
    std::string_view const name = set_name(input_path, dos_name);
    // The old drop file is kept as DORINFOn.BAK for a moment during the
    // replace. A run cut off at that moment (a reset, a power cut) leaves
    // no drop file but that one: it is the drop file, and goes back.
    std::string_view const backup = set_name(backup_path, dos_name);
    backup_path[backup.size() - 3] = 'B';
    backup_path[backup.size() - 2] = 'A';
    backup_path[backup.size() - 1] = 'K';
    std::uint16_t code = 0;
    if (!exists(input_path) && exists(backup_path) && !rename(backup_path, input_path, code))
        fail(joined("cannot rename ", name_of(backup_path), " back to"), name, code);

    registers r{.ax = 0x3d00, .dx = offset(input_path)};
    if (dos::call(r)) {
        if (r.ax == error_file_not_found || r.ax == error_path_not_found)
            stop("cannot open", name, reason_for(r.ax), advice_when_missing);
        fail("cannot open", name, r.ax);
    }
    std::uint16_t const handle = r.ax;
    // A device (NUL, a serial port) can answer to any name with an extension.
    registers info{.ax = 0x4400, .bx = handle};
    if (!dos::call(info) && (info.dx & 0x80) != 0)
        stop("cannot open", name, "not a regular file");
    return input_file(name, handle);
}

output_file::~output_file()
{
    std::uint16_t ignored;
    if (handle_ != no_handle)
        close(static_cast<std::uint16_t>(handle_), ignored);
}

void output_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::uint16_t const chunk = bytes.size() < 0x8000 ? static_cast<std::uint16_t>(bytes.size())
                                                          : 0x8000;
        registers r{.ax = 0x4000, .bx = static_cast<std::uint16_t>(handle_), .cx = chunk,
                    .dx = offset(bytes.data())};
        if (dos::call(r))
            fail("cannot write", name_, r.ax);
        // DOS writes less than it was given only when the disk is full.
        if (r.ax < chunk)
            stop("cannot write", name_, "Disk full");
        bytes.remove_prefix(chunk);
    }
}

void output_file::replace(input_file& target)
{
    std::uint16_t const handle = static_cast<std::uint16_t>(handle_);
    handle_ = no_handle;
    pending_output = no_handle;
    std::uint16_t code = 0;
    // The data must be on the disk before the renames are: DOS 3.3 and later
    // can be told to write a file's buffers out.
    if (dos_version >= 0x031e) {
        registers r{.ax = 0x6800, .bx = handle};
        if (dos::call(r)) {
            close(handle, code);
            fail("cannot flush", name_, r.ax);
        }
    }
    if (!close(handle, code))
        fail("cannot close", name_, code);
    std::uint16_t const drop_file = static_cast<std::uint16_t>(target.handle_);
    target.handle_ = no_handle;
    if (!close(drop_file, code))
        fail("cannot close", target.name(), code);

    // DOS renames no file over another, so the old drop file steps aside
    // first, and comes back if the new one cannot take its place.
    if (!rename(input_path, backup_path, code))
        fail(joined("cannot rename ", target.name(), " to"), name_of(backup_path), code);
    if (!rename(output_path, input_path, code)) {
        std::uint16_t ignored;
        if (!rename(backup_path, input_path, ignored))
            stop(joined("cannot rename ", name_, " to"), target.name(), reason_for(code),
                 joined("the old drop file is kept as ", name_of(backup_path), ""));
        fail(joined("cannot rename ", name_, " to"), target.name(), code);
    }
    output_pending = false;
    // The new drop file is in place; an old one left behind is removed by
    // the next run.
    remove(backup_path, code);
}

output_file create_output(std::string_view dos_name, input_file const&)
{
    std::string_view const name = set_name(output_path, dos_name);
    // A file left by an earlier run is removed rather than written over.
    std::uint16_t code = 0;
    if (!remove(output_path, code))
        fail("cannot remove the old", name, code);
    if (!remove(backup_path, code))
        fail("cannot remove the old", name_of(backup_path), code);
    registers r{.ax = 0x5b00, .cx = 0, .dx = offset(output_path)};
    if (dos::call(r))
        fail("cannot create", name, r.ax);
    pending_output = r.ax;
    output_pending = true;
    return output_file(name, r.ax);
}

void discard_pending_output()
{
    if (!output_pending)
        return;
    output_pending = false;
    std::uint16_t ignored;
    if (pending_output != no_handle)
        close(pending_output, ignored);
    pending_output = no_handle;
    remove(output_path, ignored);
}

std::string_view command_tail(int, char**)
{
    // The program's name is not in a DOS command tail: only the blanks
    // after it are.
    std::size_t start = 0;
    while (start < tail_size && (tail[start] == ' ' || tail[start] == '\t'))
        ++start;
    return {tail + start, tail_size - start};
}

namespace {

// Handle 2 is standard error; on DOS it is the console unless redirected.
constexpr std::uint16_t standard_error = 2;

void console_write(std::string_view text)
{
    registers r{.ax = 0x4000, .bx = standard_error, .cx = static_cast<std::uint16_t>(text.size()),
                .dx = offset(text.data())};
    dos::call(r);
}

unsigned char environment_byte(std::uint16_t at)
{
    std::uint16_t const segment = *reinterpret_cast<std::uint16_t const*>(psp_environment);
    unsigned char byte;
    asm("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(byte) : "r"(segment), "b"(at));
    return byte;
}

// Whether the environment holds `name`, set to anything.
bool environment_has(std::string_view name)
{
    std::uint16_t at = 0;
    while (environment_byte(at) != '\0') {
        std::size_t i = 0;
        while (i < name.size() && environment_byte(static_cast<std::uint16_t>(at + i)) == name[i])
            ++i;
        if (i == name.size() && environment_byte(static_cast<std::uint16_t>(at + i)) == '=')
            return true;
        while (environment_byte(at) != '\0')
            ++at;
        ++at;
    }
    return false;
}

// DOS writes text to the screen without colours; the BIOS can give a
// character its colour in place, and the teletype call then moves on.
std::uint8_t colour_now;  // 0: plain text through handle 2

void bios_video(std::uint16_t ax, std::uint16_t bx, std::uint16_t cx)
{
    // Some BIOSes lose BP while they scroll.
    asm volatile("pushw %%bp\n\tint $0x10\n\tpopw %%bp"
                 : "+a"(ax), "+b"(bx), "+c"(cx)
                 :
                 : "dx", "si", "di", "memory");
}

void screen_write(std::string_view text)
{
    for (char c : text) {
        auto const byte = static_cast<std::uint8_t>(c);
        if (c != '\r' && c != '\n')
            bios_video(static_cast<std::uint16_t>(0x0900 | byte), colour_now, 1);
        bios_video(static_cast<std::uint16_t>(0x0e00 | byte), 0, 0);
    }
}

}  // namespace

void console_colour(int colour)
{
    // Only where handle 2 is the screen: a device that is the console output.
    registers info{.ax = 0x4400, .bx = standard_error};
    if (dos::call(info) || (info.dx & 0x82) != 0x82 || environment_has("NO_COLOR"))
        return;
    colour_now = static_cast<std::uint8_t>(colour);
}

void console_line(std::initializer_list<std::string_view> parts)
{
    for (std::string_view part : parts)
        colour_now != 0 ? screen_write(part) : console_write(part);
    colour_now != 0 ? screen_write("\r\n") : console_write("\r\n");
}

void console_reset() { colour_now = 0; }

}  // namespace runtime
