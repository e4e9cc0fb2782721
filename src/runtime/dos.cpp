// The run-time layer on DOS: a .COM program for a 386 or later, calling DOS
// through int 21h; its primitives in the order of system.hpp, then DOS's
// error texts and the console. Nothing of a C or C++ library is linked: the
// start-up code is in dos_start.cpp, and what the compiler calls of a library
// in dos_libc.cpp. The whole program lives in one 64 KiB segment: code, data,
// the stack and the PSP that DOS puts before it, so a pointer is an offset in
// that segment.
#include "runtime/dos_call.hpp"
#include "runtime/system.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace runtime::system {

namespace {

using dos::call;
using dos::offset;
using dos::registers;

// The PSP, at the start of the program's segment.
constexpr std::uintptr_t psp_environment = 0x2c;  // the segment of the environment
constexpr std::uintptr_t psp_command_tail = 0x80;  // a length byte, then the text and a CR

constexpr std::uint16_t block_size = 16 * 1024;
char block[block_size];

constexpr std::uint16_t error_invalid_function = 1;  // what DOS says of a call it does not have
constexpr std::uint16_t error_file_not_found = 2;
constexpr std::uint16_t error_path_not_found = 3;
constexpr std::uint16_t error_access_denied = 5;
constexpr std::uint16_t error_disk_full = 0x27;
constexpr std::uint16_t error_failed_on_int_24h = 83;

// A file's attributes, as DOS keeps them.
constexpr std::uint16_t not_a_file = 0x18;  // a volume label or a folder

// The code of the last critical error, as DOS's extended errors number them
// less 13h (0 a write-protected disk, 2 a drive not ready), or 0xff.
extern "C" std::uint8_t critical_error = 0xff;
constexpr std::uint8_t first_critical_error = 0x13;

// A run stopped by Ctrl-C ends with this status, which no other end gives.
constexpr std::uint8_t stopped_by_ctrl_c = 3;


// Ctrl-C waits while the stops are held, and is handled when they are let go.
bool stops_held = false;
bool stop_came = false;

// The int 21h calls. Each returns DOS's error code, or 0.

std::uint16_t get_attributes(char const* path, std::uint16_t& attributes)
{
    registers r{.ax = 0x4300, .dx = offset(path)};
    std::uint16_t const code = call<dos::given::ax_dx>(r);
    attributes = r.cx;
    return code;
}

std::uint16_t set_attributes(char const* path, std::uint16_t attributes)
{
    registers r{.ax = 0x4301, .cx = attributes, .dx = offset(path)};
    return call<dos::given::ax_cx_dx>(r);
}

std::uint16_t open_file(char const* path, std::uint16_t mode, handle& file)
{
    registers r{.ax = static_cast<std::uint16_t>(0x3d00 | mode), .dx = offset(path)};
    std::uint16_t const code = call<dos::given::ax_dx>(r);
    file = code == 0 ? r.ax : no_handle;
    return code;
}

std::uint16_t create_new_file(char const* path, std::uint16_t attributes, handle& file)
{
    registers r{.ax = 0x5b00, .cx = attributes, .dx = offset(path)};
    std::uint16_t const code = call<dos::given::ax_cx_dx>(r);
    file = code == 0 ? r.ax : no_handle;
    return code;
}

// Whether the handle is a device (NUL, a serial port), which can answer to
// any name with an extension.
std::uint16_t device_information(handle file, std::uint16_t& information)
{
    registers r{.ax = 0x4400, .bx = static_cast<std::uint16_t>(file)};
    std::uint16_t const code = call<dos::given::ax_bx>(r);
    information = r.dx;
    return code;
}

std::uint16_t read_file(handle file, char* into, std::uint16_t size, std::uint16_t& count)
{
    registers r{.ax = 0x3f00, .bx = static_cast<std::uint16_t>(file), .cx = size, .dx = offset(into)};
    std::uint16_t const code = call<dos::given::ax_bx_cx_dx>(r);
    count = r.ax;
    return code;
}

std::uint16_t write_file(handle file, char const* bytes, std::uint16_t size, std::uint16_t& count)
{
    registers r{.ax = 0x4000, .bx = static_cast<std::uint16_t>(file), .cx = size, .dx = offset(bytes)};
    std::uint16_t const code = call<dos::given::ax_bx_cx_dx>(r);
    count = r.ax;
    return code;
}

std::uint16_t close_file(handle file)
{
    registers r{.ax = 0x3e00, .bx = static_cast<std::uint16_t>(file)};
    return call<dos::given::ax_bx>(r);
}

// Writes every buffer DOS holds to its disk: the folder's entries and the
// allocation table among them. It reports nothing.
void reset_disk()
{
    registers r{.ax = 0x0d00};
    call<dos::given::ax>(r);
}

std::uint16_t delete_file(char const* path)
{
    registers r{.ax = 0x4100, .dx = offset(path)};
    return call<dos::given::ax_dx>(r);
}

std::uint16_t rename_file(char const* from, char const* to)
{
    registers r{.ax = 0x5600, .dx = offset(from), .di = offset(to)};
    return call<dos::given::ax_dx_di>(r);
}

[[noreturn]] void exit_with(std::uint8_t status)
{
    registers r{.ax = static_cast<std::uint16_t>(0x4c00 | status)};
    call<dos::given::ax>(r);
    __builtin_unreachable();
}

stop_report report_stop;

[[noreturn]] void stop_on_ctrl_c()
{
    report_stop("Ctrl-C");
    exit_with(stopped_by_ctrl_c);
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
// The call itself then says only "Access denied" or "fail on int 24h": the
// critical error's own code, which DOS gives the handler in DI, says why.
//
// Ctrl-C and Ctrl-Break reach the program through int 23h, which DOS calls
// on the program's own stack, with its registers as they were at the DOS
// call.
asm(R"(
    .section .text.dos_handlers, "ax", @progbits
    .code16gcc
fail_on_critical_error:
    movw %di, %cs:critical_error
    movb $3, %al
    iretw
on_ctrl_c:
    pushal
    pushw %ds
    pushw %es
    pushw %cs
    popw %ds
    pushw %cs
    popw %es
    cld
    calll ratelok_on_ctrl_c
    popw %es
    popw %ds
    popal
    iretw
    .text
)");
extern "C" char fail_on_critical_error[];
extern "C" char on_ctrl_c[];

}  // namespace

extern "C" void ratelok_on_ctrl_c()
{
    if (stops_held) {
        stop_came = true;
        return;
    }
    stop_on_ctrl_c();
}

// The process.

std::string_view prepare(stop_report stopped)
{
    report_stop = stopped;
    keep_command_tail();
    registers version{.ax = 0x3000};
    call<dos::given::ax>(version);
    if ((version.ax & 0xff) < 3)
        return "it needs DOS 3.0 or later";
    // DOS restores its own handlers when the program ends.
    registers critical_error{.ax = 0x2524, .dx = offset(fail_on_critical_error)};
    call<dos::given::ax_dx>(critical_error);
    registers ctrl_c{.ax = 0x2523, .dx = offset(on_ctrl_c)};
    call<dos::given::ax_dx>(ctrl_c);
    return {};
}

void end(int status) { exit_with(static_cast<std::uint8_t>(status)); }

std::string_view command_tail(int, char**)
{
    // The program's name is not in a DOS command tail: only the blanks
    // after it are.
    std::size_t start = 0;
    while (start < tail_size && (tail[start] == ' ' || tail[start] == '\t'))
        ++start;
    return {tail + start, tail_size - start};
}

// DOS's error codes in words: DOS's own for the common ones, and for what a
// drive reports, a line a sysop can act on. Each entry is the first code and
// the last it covers, then the words and a NUL, the first entry that covers a
// code the one taken. Kept packed: the program has 9 KiB for all it holds.
constexpr char reasons[] =
    "\x02\x02" "File not found\0"
    "\x03\x03" "Path not found\0"
    "\x04\x04" "Too many open files\0"
    "\x05\x05" "Access denied\0"
    "\x13\x13" "the disk is write-protected\0"
    "\x15\x15" "the drive is not ready\0"
    "\x20\x21" "another program holds the file\0"
    "\x14\x22" "the drive reported an error\0"
    "\x27\x27" "the disk is full\0"
    "\x50\x50" "File exists\0";
static_assert(error_disk_full == 0x27);

std::string_view reason(error code)
{
    // DOS's codes are below 256: worked on as bytes, which 16-bit code does
    // in fewer of its own.
    auto number = static_cast<std::uint8_t>(code);
    if ((number == error_access_denied || number == error_failed_on_int_24h) && critical_error != 0xff)
        number = static_cast<std::uint8_t>(first_critical_error + critical_error);
    // A drive's error that DOS did not name.
    if (number == error_failed_on_int_24h)
        number = first_critical_error + 1;
    for (char const* entry = reasons; *entry != '\0';) {
        char const* const words = entry + 2;
        std::size_t const size = std::strlen(words);
        if (static_cast<std::uint8_t>(entry[0]) <= number && number <= static_cast<std::uint8_t>(entry[1]))
            return {words, size};
        entry = words + size + 1;
    }
    static char text[] = "DOS error 255";
    char* digit = text + 10;
    if (number >= 100)
        *digit++ = static_cast<char>('0' + number / 100);
    if (number >= 10)
        *digit++ = static_cast<char>('0' + number / 10 % 10);
    *digit++ = static_cast<char>('0' + number % 10);
    return {text, static_cast<std::size_t>(digit - text)};
}

bool is_missing(error code) { return code == error_file_not_found || code == error_path_not_found; }
bool is_busy(error) { return false; }
bool is_unsupported(error code) { return code == error_invalid_function; }
bool is_refused(error code) { return code == error_access_denied; }

void hold_stops() { stops_held = true; }

void release_stops()
{
    stops_held = false;
    if (stop_came)
        stop_on_ctrl_c();
}

// Nothing on DOS waits for another program.
std::uint64_t milliseconds() { return 0; }
void pause(unsigned) {}

// Names. DOS has no links, and its files are known by their names alone.
// What DOS cannot do (system::can) it is never asked: those calls are not
// defined here.

error look_at(char const* name, file_status& status)
{
    std::uint16_t attributes;
    if (std::uint16_t const code = get_attributes(name, attributes); code != 0)
        return code;
    status = {};
    status.type = (attributes & not_a_file) == 0 ? file_status::kind::regular : file_status::kind::other;
    status.links = 1;
    status.attributes = attributes;
    return 0;
}

// Open files.

error open_to_read(char const* name, handle& file) { return open_file(name, 0, file); }
error open_to_write(char const* name, handle& file) { return open_file(name, 1, file); }

// DOS gives a file created read-only a handle that writes all the same.
error create_new(char const* name, std::uint32_t attributes, handle& file)
{
    return create_new_file(name, static_cast<std::uint16_t>(attributes), file);
}

error status_of(handle file, file_status& status)
{
    std::uint16_t information;
    if (std::uint16_t const code = device_information(file, information); code != 0)
        return code;
    status = {};
    status.type = (information & 0x80) == 0 ? file_status::kind::regular : file_status::kind::other;
    status.links = 1;
    return 0;
}

error read(handle file, std::string_view& bytes)
{
    std::uint16_t count = 0;
    if (std::uint16_t const code = read_file(file, block, block_size, count); code != 0)
        return code;
    bytes = {block, count};
    return 0;
}

error read_into(handle file, char* into, std::size_t size, std::size_t& got)
{
    std::uint16_t count = 0;
    std::uint16_t const code = read_file(file, into, static_cast<std::uint16_t>(size), count);
    got = count;
    return code;
}

std::uint32_t time_stamp(handle file)
{
    registers r{.ax = 0x5700, .bx = static_cast<std::uint16_t>(file)};
    call<dos::given::ax_bx>(r);
    return std::uint32_t{r.dx} << 16 | r.cx;
}

error write(handle file, std::string_view bytes, std::size_t& written)
{
    std::uint16_t const chunk = bytes.size() < 0x8000 ? static_cast<std::uint16_t>(bytes.size()) : 0x8000;
    std::uint16_t count = 0;
    written = 0;
    if (std::uint16_t const code = write_file(file, bytes.data(), chunk, count); code != 0)
        return code;
    // DOS writes less than it was given only when the disk is full.
    if (count < chunk)
        return error_disk_full;
    written = count;
    return 0;
}

// The close that follows at once performs the file's pending writes and
// updates its folder entry, as a commit would: every DOS does so.
error flush(handle) { return 0; }

error close(handle file) { return close_file(file); }

error remove(char const* name)
{
    std::uint16_t attributes;
    if (std::uint16_t const code = get_attributes(name, attributes); code != 0)
        return code;
    // DOS removes no folder this way; some versions then say only that no
    // file was found, so it is said here as DOS itself says it.
    if ((attributes & not_a_file) != 0)
        return error_access_denied;
    return delete_file(name);
}

error give_attributes(char const* name, std::uint32_t attributes)
{
    return set_attributes(name, static_cast<std::uint16_t>(attributes));
}

error rename(char const* from, char const* to) { return rename_file(from, to); }

error flush_folder()
{
    reset_disk();
    return 0;
}

// The console.

namespace {

// Handle 2 is standard error; on DOS it is the console unless redirected.
constexpr handle standard_error = 2;

void console_write(std::string_view text)
{
    std::uint16_t count;
    write_file(standard_error, text.data(), static_cast<std::uint16_t>(text.size()), count);
}

unsigned char environment_byte(std::uint16_t at)
{
    std::uint16_t const segment = *reinterpret_cast<std::uint16_t const*>(psp_environment);
    unsigned char byte;
    asm("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(byte) : "r"(segment), "b"(at));
    return byte;
}

// Whether the environment holds `setting`, as "NO_COLOR=": each of its
// strings ends in a NUL, and an empty one ends them.
bool environment_has(char const* setting)
{
    for (std::uint16_t at = 0; environment_byte(at) != '\0';) {
        char const* wanted = setting;
        while (*wanted != '\0' && environment_byte(at) == *wanted) {
            ++at;
            ++wanted;
        }
        if (*wanted == '\0')
            return true;
        while (environment_byte(at++) != '\0') {
        }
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

void console_text(std::string_view text)
{
    if (colour_now != 0)
        screen_write(text);
    else
        console_write(text);
}

// Only where handle 2 is the screen (a device that is the console output)
// and NO_COLOR is not set.
bool console_has_colour()
{
    std::uint16_t information;
    return device_information(standard_error, information) == 0 && (information & 0x82) == 0x82
           && !environment_has("NO_COLOR=");
}

}  // namespace

void console_parts(std::string_view const* parts, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        console_text(parts[i]);
    console_text("\r\n");
}

void console_colour(int colour)
{
    if (console_has_colour())
        colour_now = static_cast<std::uint8_t>(colour);
}

void console_reset() { colour_now = 0; }

}  // namespace runtime::system
