// The run-time layer on Windows: its system calls, one primitive each, in
// the order of system.hpp. What the primitives are used for is decided in
// the run's file handling (files.hpp).
#include "runtime/system.hpp"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace runtime::system {

namespace {

constexpr DWORD block_size = 64 * 1024;
char block[block_size];

HANDLE as_handle(handle file) { return reinterpret_cast<HANDLE>(file); }
handle as_number(HANDLE file) { return reinterpret_cast<handle>(file); }

// The NT status of the last call that failed, which tells apart what the
// Windows error code lumps together.
extern "C" __declspec(dllimport) LONG __stdcall RtlGetLastNtStatus();
constexpr LONG status_delete_pending = static_cast<LONG>(0xC0000056);

// Windows says "access denied" also of a file that is being deleted and is
// still open (as the old drop file is, once replaced, until its readers
// close it): that is over in moments, and is told as what it is.
error last_error()
{
    error const code = GetLastError();
    return code == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == status_delete_pending ? ERROR_DELETE_PENDING : code;
}

std::wstring wide(std::string_view text)
{
    int const size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// The stop events come on a thread of their own: this section keeps them
// from a replace once begun, and from an error stop at work.
CRITICAL_SECTION stops;

stop_report report_stop;

// Ctrl-C, Ctrl-Break and a closed console window stop the run: the
// temporary file goes, and the run ends as Windows ends a program on Ctrl-C.
BOOL WINAPI on_console_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    report_stop(event == CTRL_C_EVENT ? "Ctrl-C" : event == CTRL_BREAK_EVENT ? "Ctrl-Break" : "the console's closing");
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

std::uint64_t as_number(FILETIME const& time)
{
    return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

// What can be read of an open file, and the folder it is in, alike.
error describe(HANDLE file, file_status& status)
{
    BY_HANDLE_FILE_INFORMATION opened{};
    FILE_BASIC_INFO times{};
    if (!GetFileInformationByHandle(file, &opened)
        || !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times))
        return last_error();
    bool const regular = GetFileType(file) == FILE_TYPE_DISK && (opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    status.type = regular ? file_status::kind::regular : file_status::kind::other;
    status.links = opened.nNumberOfLinks;
    status.id = {.device = opened.dwVolumeSerialNumber,
                 .file = std::uint64_t{opened.nFileIndexHigh} << 32 | opened.nFileIndexLow};
    status.size = std::uint64_t{opened.nFileSizeHigh} << 32 | opened.nFileSizeLow;
    status.written = as_number(opened.ftLastWriteTime);
    status.changed = static_cast<std::uint64_t>(times.ChangeTime.QuadPart);
    status.owner = status.group = status.permissions = 0;
    status.attributes = opened.dwFileAttributes;
    return 0;
}

// A name opened only to be looked at, every other opener let be.
HANDLE open_to_look_at(std::wstring const& name)
{
    return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// The process.

std::string_view prepare(stop_report stopped)
{
    report_stop = stopped;
    InitializeCriticalSection(&stops);
    SetConsoleCtrlHandler(on_console_stop, TRUE);
    return {};
}

void end(int status) { std::exit(status); }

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

std::string_view called_name(int, char**)
{
    // The file itself, as it was started: a copy's or a hard link's name,
    // whatever the command line began with.
    wchar_t path[MAX_PATH + 1];
    DWORD const size = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    if (size == 0 || size > MAX_PATH)
        return {};
    std::wstring_view name(path, size);
    name = name.substr(name.find_last_of(L"\\/:") + 1);
    if (name.size() > 4 && _wcsicmp(name.data() + name.size() - 4, L".exe") == 0)
        name.remove_suffix(4);
    // Program names are DOS names: ASCII, or no name of a node.
    static char text[MAX_PATH + 1];
    std::size_t length = 0;
    for (wchar_t c : name)
        text[length++] = c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return {text, length};
}

std::string_view reason(error code)
{
    // The system's own text, without its closing period and line end.
    static char text[512];
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
    if (size == 0) {
        // "error " and the number, without the C library's formatting.
        std::string_view const prefix = "error ";
        char digits[10];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + code % 10);
            code /= 10;
        } while (code != 0);
        std::copy(prefix.begin(), prefix.end(), text);
        size = static_cast<DWORD>(prefix.size());
        while (count > 0)
            text[size++] = digits[--count];
    }
    while (size > 0
           && (text[size - 1] == '\r' || text[size - 1] == '\n' || text[size - 1] == ' ' || text[size - 1] == '.'))
        --size;
    return {text, size};
}

bool is_missing(error code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
// Another program holds the file open without letting it be deleted, or it
// is being deleted while open (see last_error).
bool is_busy(error code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_DELETE_PENDING; }
bool is_unsupported(error code) { return code == ERROR_NOT_SUPPORTED; }
bool is_refused(error code) { return code == ERROR_ACCESS_DENIED; }
bool is_held(error code) { return code == ERROR_LOCK_VIOLATION; }
bool is_closing(error) { return false; }
bool is_taken(error code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

void hold_stops() { EnterCriticalSection(&stops); }
void release_stops() { LeaveCriticalSection(&stops); }

std::uint64_t milliseconds() { return GetTickCount64(); }
void pause(unsigned milliseconds) { Sleep(milliseconds); }

// Names. Unlike the other systems' look_at, Windows' follows a symbolic
// link, as every call here does: the drop file is rewritten where it is.

error look_at(char const* name, file_status& status)
{
    HANDLE const file = open_to_look_at(wide(name));
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    error const code = describe(file, status);
    CloseHandle(file);
    return code;
}

error enter_folder(char const* path) { return SetCurrentDirectoryW(wide(path).c_str()) ? 0 : last_error(); }

// Open files.

error open_to_read(char const* name, handle& file)
{
    // Others may read and write it meanwhile: the BBS may be writing the
    // next caller's.
    HANDLE const opened = CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    file = as_number(opened);
    return opened == INVALID_HANDLE_VALUE ? last_error() : 0;
}

// Windows' own client keeps a share's bytes only while the server lets it.
error open_to_read_afresh(char const* name, bool, handle& file) { return open_to_read(name, file); }

error open_to_write(char const* name, handle& file)
{
    HANDLE const opened =
        CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    file = as_number(opened);
    return opened == INVALID_HANDLE_VALUE ? last_error() : 0;
}

error create_new(char const* name, std::uint32_t attributes, handle& file)
{
    // The folder gives it the rest of its permissions, as it gave the drop
    // file.
    HANDLE const made = CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    file = as_number(made);
    return made == INVALID_HANDLE_VALUE ? last_error() : 0;
}

namespace {

error open_lock_file_as(char const* name, DWORD disposition, handle& file)
{
    // Every other opener let be: the lock, not the way the file is open,
    // is the turn. Created with the folder's permissions, as every file.
    HANDLE const opened =
        CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    file = as_number(opened);
    return opened == INVALID_HANDLE_VALUE ? last_error() : 0;
}

}  // namespace

error create_lock_file(char const* name, handle& file) { return open_lock_file_as(name, CREATE_NEW, file); }

error open_lock_file(char const* name, handle& file) { return open_lock_file_as(name, OPEN_EXISTING, file); }

error status_of(handle file, file_status& status) { return describe(as_handle(file), status); }

error what_file_system(handle file, file_system& kind)
{
    // Only a file on a share has a remote protocol; its sizes and times may
    // come from a cache.
    FILE_REMOTE_PROTOCOL_INFO remote{};
    kind.identifies_files =
        !GetFileInformationByHandleEx(as_handle(file), FileRemoteProtocolInfo, &remote, sizeof remote);
    return 0;
}

error read(handle file, std::string_view& bytes)
{
    DWORD count = 0;
    if (!ReadFile(as_handle(file), block, block_size, &count, nullptr))
        return last_error();
    bytes = {block, count};
    return 0;
}

error write(handle file, std::string_view bytes, std::size_t& written)
{
    DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD count = 0;
    written = 0;
    if (!WriteFile(as_handle(file), bytes.data(), chunk, &count, nullptr))
        return last_error();
    // Nothing written, and no error: the disk can take no more.
    if (count == 0)
        return ERROR_DISK_FULL;
    written = count;
    return 0;
}

error empty(handle file)
{
    return SetFilePointer(as_handle(file), 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER
                   && SetEndOfFile(as_handle(file))
               ? 0
               : last_error();
}

error flush(handle file) { return FlushFileBuffers(as_handle(file)) ? 0 : last_error(); }

error close(handle file) { return CloseHandle(as_handle(file)) ? 0 : last_error(); }

error lock(handle file)
{
    // Its first byte, which a file of no bytes has too; SMB servers keep the
    // lock for every client.
    OVERLAPPED at{};
    return LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ? 0
                                                                                                      : last_error();
}

// Every look opens the name, which a share answers from its server.
error look_afresh(char const* name, file_status& status) { return look_at(name, status); }

error remove(char const* name) { return DeleteFileW(wide(name).c_str()) ? 0 : last_error(); }

error give_attributes(char const* name, std::uint32_t attributes)
{
    return SetFileAttributesW(wide(name).c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL) ? 0 : last_error();
}

error rename(char const* from, char const* to)
{
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_error();
}

error open_to_remove(char const* name)
{
    HANDLE const file = CreateFileW(wide(name).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    BY_HANDLE_FILE_INFORMATION there{};
    error code = GetFileInformationByHandle(file, &there) ? 0 : last_error();
    if (code == 0 && (there.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        code = ERROR_ACCESS_DENIED;
    CloseHandle(file);
    return code;
}

void output_parts(std::string_view const* parts, std::size_t count)
{
    HANDLE const output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    for (std::size_t i = 0; i < count; ++i)
        WriteFile(output, parts[i].data(), static_cast<DWORD>(parts[i].size()), &written, nullptr);
    WriteFile(output, "\r\n", 2, &written, nullptr);
}

// The console.

namespace {

HANDLE console() { return GetStdHandle(STD_ERROR_HANDLE); }

bool console_has_colour()
{
    DWORD mode = 0;
    static bool const has_colour = GetConsoleMode(console(), &mode) && std::getenv("NO_COLOR") == nullptr;
    return has_colour;
}

WORD colours_before = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

void console_write(std::string_view text)
{
    DWORD count = 0;
    WriteFile(console(), text.data(), static_cast<DWORD>(text.size()), &count, nullptr);
}

}  // namespace

void console_parts(std::string_view const* parts, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        console_write(parts[i]);
    console_write("\r\n");
}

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

void console_reset()
{
    if (console_has_colour())
        SetConsoleTextAttribute(console(), colours_before);
}

}  // namespace runtime::system
