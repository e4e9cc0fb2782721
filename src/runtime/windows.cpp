// The run-time layer on Windows.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdlib>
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

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t as_number(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
std::intptr_t const no_handle = as_number(INVALID_HANDLE_VALUE);

// The system's own text for an error, without its closing period and line end.
std::string reason_for(DWORD code)
{
    char* text = nullptr;
    DWORD const size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = size > 0 ? std::string(text, size) : "error " + std::to_string(code);
    LocalFree(text);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'
                               || reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return reason;
}

[[noreturn]] void fail(std::string_view action, std::string_view name, DWORD code = GetLastError())
{
    throw error(action, name, reason_for(code));
}

std::wstring wide(std::string_view text)
{
    int const size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

}  // namespace

input_file::input_file(std::string name, std::intptr_t handle)
    : name_(std::move(name)), handle_(handle), buffer_(new char[block_size])
{
}

input_file::input_file(input_file&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, no_handle)),
      buffer_(std::move(other.buffer_))
{
}

input_file::~input_file()
{
    if (handle_ != no_handle)
        CloseHandle(as_handle(handle_));
}

std::string_view input_file::read()
{
    DWORD count = 0;
    if (!ReadFile(as_handle(handle_), buffer_.get(), static_cast<DWORD>(block_size), &count, nullptr))
        fail("cannot read", name_);
    return {buffer_.get(), count};
}

void input_file::close()
{
    if (!CloseHandle(as_handle(std::exchange(handle_, no_handle))))
        fail("cannot close", name_);
}

input_file open_input(std::string_view dos_name)
{
    // Windows knows no case in names, as DOS did: the name is found as it is.
    std::string name(dos_name);
    HANDLE const handle = CreateFileW(wide(name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD const code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            throw missing_file(name, reason_for(code));
        fail("cannot open", name, code);
    }
    return input_file(name, as_number(handle));
}

output_file::output_file(std::string name, std::intptr_t handle)
    : name_(std::move(name)), handle_(handle)
{
}

output_file::output_file(output_file&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, no_handle))
{
}

output_file::~output_file()
{
    if (handle_ != no_handle)
        CloseHandle(as_handle(handle_));
}

void output_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &count, nullptr))
            fail("cannot write", name_);
        bytes.remove_prefix(count);
    }
}

void output_file::replace(const std::string& target)
{
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the door file renamed into place but empty.
    HANDLE const handle = as_handle(std::exchange(handle_, no_handle));
    if (!FlushFileBuffers(handle)) {
        DWORD const code = GetLastError();
        CloseHandle(handle);
        fail("cannot flush", name_, code);
    }
    if (!CloseHandle(handle))
        fail("cannot close", name_);
    // One move replaces the door file: there is no moment without it.
    if (!MoveFileExW(wide(name_).c_str(), wide(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot rename " + name_ + " to", target);
}

output_file create_output(std::string_view name, const input_file&)
{
    std::string const path(name);
    std::wstring const wide_path = wide(path);
    // A file left at this name by an earlier run is removed rather than
    // opened, so that a link planted here can never redirect the write. The
    // new file takes the folder's permissions, as the door file did.
    if (!DeleteFileW(wide_path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        fail("cannot remove the old", path);
    HANDLE const handle = CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("cannot create", path);
    return output_file(path, as_number(handle));
}

std::string system_command_tail(int, char**)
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
    std::string tail(static_cast<std::size_t>(std::max(size, 1)), '\0');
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
