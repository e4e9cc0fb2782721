// The run-time layer on DOS: a .COM program for a 386 or later, calling DOS
// through int 21h; DOS's error texts and the console. Nothing of a C or C++
// library is linked: the start-up code is in dos_start.cpp, and what the
// compiler calls of a library in dos_libc.cpp. The whole program lives in one
// 64 KiB segment: code, data, the stack and the PSP that DOS puts before it,
// so a pointer is an offset in that segment.
#include "runtime/dos_call.hpp"
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace runtime {

namespace {

using dos::call;
using dos::offset;
using dos::registers;

// The PSP, at the start of the program's segment.
constexpr std::uintptr_t psp_environment = 0x2c;  // the segment of the environment
constexpr std::uintptr_t psp_command_tail = 0x80;  // a length byte, then the text and a CR

constexpr std::uint16_t block_size = 16 * 1024;
char block[block_size];

constexpr std::intptr_t no_handle = -1;
constexpr std::uint16_t error_file_not_found = 2;
constexpr std::uint16_t error_path_not_found = 3;
constexpr std::uint16_t error_access_denied = 5;
constexpr std::uint16_t error_failed_on_int_24h = 83;

// A file's attributes, as DOS keeps them.
constexpr std::uint16_t read_only = 0x01;
constexpr std::uint16_t not_a_file = 0x18;  // a volume label or a folder
constexpr std::uint16_t kept_attributes = 0x27;  // read-only, hidden, system, archive

// A run stopped by Ctrl-C ends with this status, which no other end gives.
constexpr std::uint8_t stopped_by_ctrl_c = 3;

std::uint16_t dos_version;  // major in the high byte

// The run's files, as ASCIIZ names in the current folder: the drop file,
// the temporary file, and the old drop file during the replace.
char drop_path[13];
char temp_path[13];
char backup_path[13];

// The temporary file this run made and has not yet put in place, for the
// error stop and Ctrl-C: its handle, which is no_handle once it is closed.
std::intptr_t const* pending_handle = nullptr;
// Once the replace has begun, Ctrl-C waits for it to end.
bool replace_begun = false;

std::string_view set_name(char (&path)[13], std::string_view name)
{
    std::size_t const size = name.size() < 12 ? name.size() : 12;
    for (std::size_t i = 0; i < size; ++i)
        path[i] = name[i];
    path[size] = '\0';
    return {path, size};
}

// DOS's error codes in words, as DOS's own messages give them: each entry
// is the code's byte, then the words and a NUL. Kept packed: the program
// has 9 KiB for all it holds.
constexpr char reasons[] =
    "\x02" "File not found\0"
    "\x03" "Path not found\0"
    "\x04" "Too many open files\0"
    "\x05" "Access denied\0"
    "\x06" "Invalid handle\0"
    "\x0f" "Invalid drive\0"
    "\x13" "Disk write-protected\0"
    "\x15" "Drive not ready\0"
    "\x1d" "Write fault\0"
    "\x1e" "Read fault\0"
    "\x20" "Sharing violation\0"
    "\x21" "Lock violation\0"
    "\x50" "File exists\0"
    "\x53" "the drive reported an error\0";
static_assert(error_failed_on_int_24h == 0x53);

std::string_view reason_for(std::uint16_t code)
{
    for (char const* entry = reasons; *entry != '\0'; entry += std::strlen(entry) + 1)
        if (static_cast<unsigned char>(*entry) == code)
            return entry + 1;
    static char text[] = "DOS error 00000";
    char* digit = text + sizeof text - 1;
    do {
        *--digit = static_cast<char>('0' + code % 10);
        code /= 10;
    } while (code != 0);
    std::size_t const prefix = sizeof "DOS error " - 1;
    std::size_t const digits = static_cast<std::size_t>(text + sizeof text - 1 - digit);
    std::memmove(text + prefix, digit, digits);
    return {text, prefix + digits};
}

[[noreturn]] void fail(std::initializer_list<std::string_view> action, std::uint16_t code)
{
    stop(action, reason_for(code));
}

// The int 21h calls. Each returns DOS's error code, or 0.

std::uint16_t close_handle(std::intptr_t handle)
{
    registers r{.ax = 0x3e00, .bx = static_cast<std::uint16_t>(handle)};
    return call(r);
}

std::uint16_t get_attributes(char const* path, std::uint16_t& attributes)
{
    registers r{.ax = 0x4300, .dx = offset(path)};
    std::uint16_t const code = call(r);
    attributes = r.cx;
    return code;
}

std::uint16_t set_attributes(char const* path, std::uint16_t attributes)
{
    registers r{.ax = 0x4301, .cx = attributes, .dx = offset(path)};
    return call(r);
}

std::uint16_t remove_file(char const* path)
{
    registers r{.ax = 0x4100, .dx = offset(path)};
    return call(r);
}

std::uint16_t rename_file(char const* from, char const* to)
{
    registers r{.ax = 0x5600, .dx = offset(from), .di = offset(to)};
    return call(r);
}

// Whether a file (not a folder) is at `path`.
bool file_exists(char const* path)
{
    std::uint16_t attributes;
    return get_attributes(path, attributes) == 0 && (attributes & not_a_file) == 0;
}

// Removes the file at `path` if there is one, read-only or not.
std::uint16_t remove(char const* path)
{
    std::uint16_t attributes;
    if (std::uint16_t const code = get_attributes(path, attributes); code != 0)
        return code == error_file_not_found ? 0 : code;
    // DOS removes no folder this way; some versions then say only that no
    // file was found, so it is said here as DOS itself says it.
    if ((attributes & not_a_file) != 0)
        return error_access_denied;
    if ((attributes & read_only) != 0) {
        if (std::uint16_t const code = set_attributes(path, attributes & ~read_only); code != 0)
            return code;
    }
    return remove_file(path);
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
//
// Ctrl-C and Ctrl-Break reach the program through int 23h, which DOS calls
// on the program's own stack, with its registers as they were at the DOS
// call. Before the replace has begun, the run stops there, removing the
// temporary file; once it has, the key is passed over and the replace ends.
asm(R"(
    .section .text.dos_handlers, "ax", @progbits
    .code16gcc
fail_on_critical_error:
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
    if (replace_begun)
        return;
    discard_pending_output();
    report_stopped_by("Ctrl-C");
    registers r{.ax = 0x4c00 | stopped_by_ctrl_c};
    call(r);
}

void prepare_process()
{
    keep_command_tail();
    registers version{.ax = 0x3000};
    call(version);
    dos_version = static_cast<std::uint16_t>((version.ax & 0xff) << 8 | version.ax >> 8);
    if (dos_version < 0x0300)
        stop({"cannot run"}, "it needs DOS 3.0 or later");
    // DOS restores its own handlers when the program ends.
    registers critical_error{.ax = 0x2524, .dx = offset(fail_on_critical_error)};
    call(critical_error);
    registers ctrl_c{.ax = 0x2523, .dx = offset(on_ctrl_c)};
    call(ctrl_c);
}

void end(exit_status status)
{
    registers r{.ax = static_cast<std::uint16_t>(0x4c00 | status)};
    call(r);
    __builtin_unreachable();
}

drop_file drop_file::open(std::string_view dos_name, std::string_view advice_when_missing)
{
    std::string_view const name = set_name(drop_path, dos_name);
    // The old drop file is kept as DORINFOn.BAK for a moment during the
    // replace. A run cut off at that moment (a reset, a power cut) leaves
    // no drop file but that one: it is the drop file, and goes back. Only a
    // file: a folder of that name is nobody's drop file.
    std::string_view const backup = set_name(backup_path, dos_name);
    backup_path[backup.size() - 3] = 'B';
    backup_path[backup.size() - 2] = 'A';
    backup_path[backup.size() - 1] = 'K';
    std::uint16_t attributes;
    if (get_attributes(drop_path, attributes) != 0 && file_exists(backup_path)) {
        if (std::uint16_t const code = rename_file(backup_path, drop_path); code != 0)
            fail({"cannot rename ", backup, " back to ", name}, code);
    }

    registers r{.ax = 0x3d00, .dx = offset(drop_path)};
    if (std::uint16_t const code = call(r); code != 0) {
        if (code == error_file_not_found || code == error_path_not_found)
            stop({"cannot open ", name}, reason_for(code), {advice_when_missing});
        fail({"cannot open ", name}, code);
    }
    return drop_file(name, r.ax);
}

void drop_file::take(std::intptr_t handle)
{
    handle_ = handle;
    // A device (NUL, a serial port) can answer to any name with an extension.
    registers info{.ax = 0x4400, .bx = static_cast<std::uint16_t>(handle)};
    if (call(info) == 0 && (info.dx & 0x80) != 0)
        stop({"cannot open ", name_}, "not a regular file");
    std::uint16_t attributes;
    if (std::uint16_t const code = get_attributes(drop_path, attributes); code != 0)
        fail({"cannot open ", name_}, code);
    attributes_ = attributes & kept_attributes;
}

drop_file::~drop_file() { close(); }

std::string_view drop_file::read()
{
    registers r{.ax = 0x3f00, .bx = static_cast<std::uint16_t>(handle_), .cx = block_size,
                .dx = offset(block)};
    if (std::uint16_t const code = call(r); code != 0)
        fail({"cannot read ", name_}, code);
    return {block, r.ax};
}

// DOS runs one program at a time: nothing else can put a file at the name
// while the run reads it.
bool drop_file::is_at(std::string_view) const { return true; }

void drop_file::open_again() {}

void drop_file::close()
{
    if (handle_ != no_handle)
        close_handle(handle_);
    handle_ = no_handle;
}

temp_file temp_file::create(std::string_view dos_name, drop_file&)
{
    std::string_view const name = set_name(temp_path, dos_name);
    // A file left by an earlier run is removed rather than written over, and
    // so is an old drop file left aside by a run cut off after its replace.
    if (std::uint16_t const code = remove(temp_path); code != 0)
        fail({"cannot remove the old ", name}, code);
    if (std::uint16_t const code = remove(backup_path); code != 0)
        fail({"cannot remove the old ", std::string_view(backup_path)}, code);
    registers r{.ax = 0x5b00, .cx = 0, .dx = offset(temp_path)};
    if (std::uint16_t const code = call(r); code != 0)
        fail({"cannot create ", name}, code);
    return temp_file(name, r.ax, no_handle);
}

temp_file::temp_file(std::string_view name, std::intptr_t handle, std::intptr_t turn)
    : name_(name), handle_(handle), turn_(turn)
{
    pending_handle = &handle_;
}

temp_file::~temp_file()
{
    if (handle_ != no_handle)
        close_handle(handle_);
}

void temp_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::uint16_t const chunk = bytes.size() < 0x8000 ? static_cast<std::uint16_t>(bytes.size())
                                                          : 0x8000;
        registers r{.ax = 0x4000, .bx = static_cast<std::uint16_t>(handle_), .cx = chunk,
                    .dx = offset(bytes.data())};
        if (std::uint16_t const code = call(r); code != 0)
            fail({"cannot write ", name_}, code);
        // DOS writes less than it was given only when the disk is full.
        if (r.ax < chunk)
            stop({"cannot write ", name_}, "Disk full");
        bytes.remove_prefix(chunk);
    }
}

bool temp_file::replace(drop_file& target)
{
    // The error stop still removes this file until it is in place.
    replace_begun = true;
    // The data must be on the disk before the renames are: DOS 3.3 and later
    // can be told to write a file's buffers out.
    if (dos_version >= 0x031e) {
        registers r{.ax = 0x6800, .bx = static_cast<std::uint16_t>(handle_)};
        if (std::uint16_t const code = call(r); code != 0)
            fail({"cannot flush ", name_}, code);
    }
    std::intptr_t const handle = handle_;
    handle_ = no_handle;
    if (std::uint16_t const code = close_handle(handle); code != 0)
        fail({"cannot close ", name_}, code);
    target.close();
    // The new drop file is read-only, hidden or archived as the old one was.
    if (std::uint16_t const code = set_attributes(temp_path, target.attributes()); code != 0)
        fail({"cannot set the attributes of ", name_}, code);

    // DOS renames no file over another, so the old drop file steps aside
    // first, and comes back if the new one cannot take its place.
    std::string_view const backup(backup_path);
    if (std::uint16_t const code = rename_file(drop_path, backup_path); code != 0)
        fail({"cannot rename ", target.name(), " to ", backup}, code);
    if (std::uint16_t const code = rename_file(temp_path, drop_path); code != 0) {
        if (rename_file(backup_path, drop_path) != 0)
            stop({"cannot rename ", name_, " to ", target.name()}, reason_for(code),
                 {"the old drop file is kept as ", backup});
        fail({"cannot rename ", name_, " to ", target.name()}, code);
    }
    pending_handle = nullptr;
    // The new drop file is in place: the run has done its work whatever
    // follows. An old drop file that stays is removed by the next run.
    if (std::uint16_t const code = remove(backup_path); code != 0)
        warn({"cannot remove ", backup}, reason_for(code));
    return true;
}

void temp_file::start_again(drop_file&) {}

void discard_pending_output()
{
    if (pending_handle == nullptr)
        return;
    std::intptr_t const handle = *pending_handle;
    pending_handle = nullptr;
    if (handle != no_handle)
        close_handle(handle);
    remove(temp_path);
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
    call(r);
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
    registers info{.ax = 0x4400, .bx = standard_error};
    return call(info) == 0 && (info.dx & 0x82) == 0x82 && !environment_has("NO_COLOR");
}

}  // namespace

void console_colour(int colour)
{
    if (console_has_colour())
        colour_now = static_cast<std::uint8_t>(colour);
}

void console_parts(std::string_view const* parts, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        console_text(parts[i]);
    console_text("\r\n");
}

void console_reset() { colour_now = 0; }

}  // namespace runtime
