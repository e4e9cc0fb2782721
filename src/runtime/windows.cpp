// The run-time layer on Windows.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace runtime {

namespace {

constexpr DWORD block_size = 64 * 1024;
char block[block_size];

// A run waits this long for another that is rewriting the same drop file:
// a rewrite takes milliseconds, so a run still at work after it is stuck.
constexpr DWORD most_milliseconds_waiting = 10'000;
// How long a replace is tried again while a reader holds the drop file.
constexpr DWORD most_milliseconds_refused = 2'000;

std::string input_path;
std::string output_path;
HANDLE pending_output = INVALID_HANDLE_VALUE;  // made by this run and not yet put in place
bool output_pending = false;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t as_number(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The system's own text for an error, without its closing period and line end.
std::string_view reason_for(DWORD code)
{
    static char text[512];
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text, nullptr);
    if (size == 0)
        size = static_cast<DWORD>(std::snprintf(text, sizeof text, "error %lu", code));
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n' || text[size - 1] == ' '
                        || text[size - 1] == '.'))
        --size;
    return {text, size};
}

[[noreturn]] void fail(std::string_view action, std::string_view name, DWORD code = GetLastError())
{
    stop(action, name, reason_for(code));
}

std::wstring wide(std::string_view text)
{
    int const size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// Runs on one drop file take turns: each holds the turn from before its
// temporary file is touched until it ends. Windows replaces no file that is
// open, so the turn is not a lock on the drop file but a mutex named for its
// full path, which the system releases when the run ends, however it ends.
void wait_for_turn(std::wstring const& name)
{
    wchar_t full_path[4 * MAX_PATH];
    DWORD const size = GetFullPathNameW(name.c_str(), 4 * MAX_PATH, full_path, nullptr);
    if (size == 0 || size >= 4 * MAX_PATH)
        fail("cannot lock", input_path);
    // Names know no case, and a mutex's name holds no backslash.
    CharUpperBuffW(full_path, size);
    std::wstring turn = L"Local\\RATELOK:";
    for (wchar_t c : std::wstring_view(full_path, size))
        turn += c == L'\\' ? L'/' : c;
    HANDLE const mutex = CreateMutexW(nullptr, FALSE, turn.c_str());
    if (mutex == nullptr)
        fail("cannot lock", input_path);
    switch (WaitForSingleObject(mutex, most_milliseconds_waiting)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the run before was ended at work: its temporary file is stale
        return;
    case WAIT_TIMEOUT:
        stop("cannot lock", input_path,
             "another run has been rewriting it for " + std::to_string(most_milliseconds_waiting / 1000)
                 + " seconds");
    default:
        fail("cannot lock", input_path);
    }
}

}  // namespace

void prepare_process()
{
    std::set_new_handler([] { stop("out of memory", "", ""); });
    std::set_terminate([] { stop("cannot go on", "", "an unexpected error"); });
}

void end(exit_status status) { std::exit(status); }

input_file::~input_file()
{
    if (handle_ != as_number(INVALID_HANDLE_VALUE))
        CloseHandle(as_handle(handle_));
}

std::string_view input_file::read()
{
    DWORD count = 0;
    if (!ReadFile(as_handle(handle_), block, block_size, &count, nullptr))
        fail("cannot read", name_);
    return {block, count};
}

input_file open_input(std::string_view dos_name, std::string_view advice_when_missing)
{
    // Windows knows no case in names, as DOS did: the name is found as it is.
    input_path = dos_name;
    std::wstring const name = wide(input_path);
    wait_for_turn(name);
    HANDLE const handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD const code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            stop("cannot open", input_path, reason_for(code), advice_when_missing);
        fail("cannot open", input_path, code);
    }
    // Only a file on disk with no other name is a drop file: a second hard
    // link would keep the old content under its other name.
    if (GetFileType(handle) != FILE_TYPE_DISK)
        stop("cannot open", input_path, "not a regular file");
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!GetFileInformationByHandle(handle, &opened))
        fail("cannot open", input_path);
    if (opened.nNumberOfLinks > 1)
        stop("cannot rewrite", input_path,
             "it has another name (a hard link), which would keep the old content; "
             "make that name a symbolic link to it instead");
    return input_file(input_path, as_number(handle));
}

output_file::~output_file()
{
    if (handle_ != as_number(INVALID_HANDLE_VALUE))
        CloseHandle(as_handle(handle_));
}

void output_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &count, nullptr))
            fail("cannot write", name_);
        // Nothing written, and no error: the disk can take no more.
        if (count == 0)
            fail("cannot write", name_, ERROR_DISK_FULL);
        bytes.remove_prefix(count);
    }
}

void output_file::replace(input_file& target)
{
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the drop file renamed into place but empty.
    HANDLE const handle = as_handle(std::exchange(handle_, as_number(INVALID_HANDLE_VALUE)));
    pending_output = INVALID_HANDLE_VALUE;
    if (!FlushFileBuffers(handle)) {
        DWORD const code = GetLastError();
        CloseHandle(handle);
        fail("cannot flush", name_, code);
    }
    if (!CloseHandle(handle))
        fail("cannot close", name_);
    if (!CloseHandle(as_handle(std::exchange(target.handle_, as_number(INVALID_HANDLE_VALUE)))))
        fail("cannot close", target.name());
    // One move replaces the drop file: there is no moment without it. While
    // a reader has it open without letting it be deleted, Windows refuses the
    // move; a reader is done in moments, so the move is tried again a while.
    std::wstring const from = wide(output_path);
    std::wstring const to = wide(target.name());
    for (DWORD waited = 0, pause = 1;; waited += pause, pause = std::min<DWORD>(pause * 2, 50)) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            break;
        DWORD const code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)
            || waited >= most_milliseconds_refused)
            fail("cannot rename " + output_path + " to", target.name(), code);
        Sleep(pause);
    }
    output_pending = false;
}

output_file create_output(std::string_view dos_name, input_file const&)
{
    output_path = dos_name;
    std::wstring const name = wide(output_path);
    // A file left at this name by an earlier run is removed rather than
    // opened, so that a link planted here can never redirect the write. The
    // new file takes the folder's permissions, as the drop file did.
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(name.c_str()))
        fail("cannot remove the old", output_path);
    HANDLE const handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("cannot create", output_path);
    pending_output = handle;
    output_pending = true;
    return output_file(output_path, as_number(handle));
}

void discard_pending_output()
{
    if (!std::exchange(output_pending, false))
        return;
    // Windows removes no file that is still open.
    if (pending_output != INVALID_HANDLE_VALUE)
        CloseHandle(std::exchange(pending_output, INVALID_HANDLE_VALUE));
    DeleteFileW(wide(output_path).c_str());
}

std::string_view command_tail(int, char**)
{
    // The raw command line, as DOS handed a program its command tail: the
    // program's name (quoted or not), then the blanks that follow it, go.
    wchar_t const* line = GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"')
            ++line;
        if (*line == L'"')
            ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;

    // The door reads the drop file in the DOS code page.
    int const size = WideCharToMultiByte(CP_OEMCP, 0, line, -1, nullptr, 0, nullptr, nullptr);
    static std::string tail;
    tail.assign(static_cast<std::size_t>(std::max(size, 1)), '\0');
    WideCharToMultiByte(CP_OEMCP, 0, line, -1, tail.data(), size, nullptr, nullptr);
    tail.resize(tail.size() - 1);
    return tail;
}

namespace {

HANDLE console() { return GetStdHandle(STD_ERROR_HANDLE); }

bool console_has_colour()
{
    DWORD mode = 0;
    static bool const has_colour =
        GetConsoleMode(console(), &mode) && std::getenv("NO_COLOR") == nullptr;
    return has_colour;
}

WORD colours_before = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

void console_write(std::string_view text)
{
    DWORD count = 0;
    WriteFile(console(), text.data(), static_cast<DWORD>(text.size()), &count, nullptr);
}

}  // namespace

void console_colour(int colour)
{
    if (!console_has_colour())
        return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(console(), &info))
        colours_before = info.wAttributes;
    // The console's attributes are DOS's own text colours: 12 is bright red.
    SetConsoleTextAttribute(console(), static_cast<WORD>((colours_before & 0xf0) | (colour & 0x0f)));
}

void console_line(std::initializer_list<std::string_view> parts)
{
    for (std::string_view part : parts)
        console_write(part);
    console_write("\r\n");
}

void console_reset()
{
    if (console_has_colour())
        SetConsoleTextAttribute(console(), colours_before);
}

}  // namespace runtime
