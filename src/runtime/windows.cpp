// The run-time layer on Windows: system calls only; what every system
// shares is in common.cpp.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdlib>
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

// How long a replace is tried again while a reader holds the drop file.
constexpr DWORD most_milliseconds_refused = 2'000;

// The paths of the run's two files as the messages name them.
std::string input_path;
std::string output_path;

// The temporary file this run made and has not yet put in place, for the
// error stop and the console's stop events: it registers itself when made
// and unregisters in replace(). The events come on a thread of their own:
// the section keeps them from a replace once begun, which is finished.
CRITICAL_SECTION pending_section;
temp_file const* pending = nullptr;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t as_number(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The system's own text for an error, without its closing period and line end.
std::string_view reason_for(DWORD code)
{
    static char text[512];
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof text, nullptr);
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
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n' || text[size - 1] == ' '
                        || text[size - 1] == '.'))
        --size;
    return {text, size};
}

[[noreturn]] void fail(std::initializer_list<std::string_view> action, DWORD code = GetLastError())
{
    stop(action, reason_for(code));
}

std::wstring wide(std::string_view text)
{
    int const size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// Opens the drop file at its name, letting others read and write it (the
// BBS may be writing the next caller's). drop_file::take looks at what was
// opened.
HANDLE open_drop_file(std::string_view advice_when_missing)
{
    std::wstring const name = wide(input_path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // While another run (or the BBS) moves a file into its place, the name
    // cannot be opened: that is over in moments, so the open is tried again
    // a while.
    for (DWORD waited = 0, pause = 1;; waited += pause, pause = std::min<DWORD>(pause * 2, 50)) {
        handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION
            || waited >= most_milliseconds_refused)
            break;
        Sleep(pause);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD const code = GetLastError();
        if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && !advice_when_missing.empty())
            stop({"cannot open ", input_path}, reason_for(code), {advice_when_missing});
        fail({"cannot open ", input_path}, code);
    }
    return handle;
}

void identify(BY_HANDLE_FILE_INFORMATION const& file, std::uint64_t (&identity)[4])
{
    identity[0] = file.dwVolumeSerialNumber;
    identity[1] = std::uint64_t{file.nFileIndexHigh} << 32 | file.nFileIndexLow;
    identity[2] = std::uint64_t{file.nFileSizeHigh} << 32 | file.nFileSizeLow;
    identity[3] = std::uint64_t{file.ftLastWriteTime.dwHighDateTime} << 32 | file.ftLastWriteTime.dwLowDateTime;
}

// Runs that would use the same temporary file take turns: each holds the
// turn from before it touches the file until it ends. Windows replaces no
// file that is open, so the turn is a mutex named for the temporary file's
// full path, which the system releases when the run ends, however it ends.
HANDLE wait_for_turn(std::wstring const& name, std::string_view drop_file_name)
{
    wchar_t full_path[4 * MAX_PATH];
    DWORD const size = GetFullPathNameW(name.c_str(), 4 * MAX_PATH, full_path, nullptr);
    if (size == 0 || size >= 4 * MAX_PATH)
        fail({"cannot lock ", drop_file_name});
    // Names know no case, and a mutex's name holds no backslash.
    CharUpperBuffW(full_path, size);
    std::wstring turn = L"Local\\RATELOK:";
    for (wchar_t c : std::wstring_view(full_path, size))
        turn += c == L'\\' ? L'/' : c;
    HANDLE const mutex = CreateMutexW(nullptr, FALSE, turn.c_str());
    if (mutex == nullptr)
        fail({"cannot lock ", drop_file_name});
    switch (WaitForSingleObject(mutex, most_milliseconds_waiting)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the run before was ended at work: its temporary file is stale
        return mutex;
    case WAIT_TIMEOUT:
        stop_after_waiting(drop_file_name);
    default:
        fail({"cannot lock ", drop_file_name});
    }
}

// Ctrl-C, Ctrl-Break and a closed console window stop the run: the
// temporary file goes, and the run ends as Windows ends a program on Ctrl-C.
BOOL WINAPI on_console_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    EnterCriticalSection(&pending_section);
    if (pending != nullptr) {
        // Removed when the run's end closes it, even while the run writes.
        FILE_DISPOSITION_INFO remove{TRUE};
        SetFileInformationByHandle(as_handle(pending->handle()), FileDispositionInfo, &remove, sizeof remove);
    }
    report_stopped_by(event == CTRL_C_EVENT ? "Ctrl-C" : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                                                                                 : "the console's closing");
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void prepare_process()
{
    InitializeCriticalSection(&pending_section);
    SetConsoleCtrlHandler(on_console_stop, TRUE);
    set_handlers();
}

void end(exit_status status) { std::exit(status); }

drop_file drop_file::open(std::string_view dos_name, std::string_view advice_when_missing)
{
    // Windows knows no case in names, as DOS did: the name is found as it is.
    input_path = dos_name;
    return drop_file(input_path, as_number(open_drop_file(advice_when_missing)));
}

void drop_file::take(std::intptr_t handle)
{
    handle_ = handle;
    // Only a file on disk with no other name is a drop file: a second hard
    // link would keep the old content under its other name.
    if (GetFileType(as_handle(handle_)) != FILE_TYPE_DISK)
        stop({"cannot open ", name_}, "not a regular file");
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!GetFileInformationByHandle(as_handle(handle_), &opened))
        fail({"cannot open ", name_});
    if (opened.nNumberOfLinks > 1)
        stop_on_hard_link(name_);
    identify(opened, identity_);
    attributes_ = opened.dwFileAttributes;
}

drop_file::~drop_file() { close(); }

std::string_view drop_file::read()
{
    DWORD count = 0;
    if (!ReadFile(as_handle(handle_), block, block_size, &count, nullptr))
        fail({"cannot read ", name_});
    return {block, count};
}

bool drop_file::is_at(std::string_view name) const
{
    // Opened to be looked at only, with every other opener let be.
    HANDLE const now = CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (now == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION there{};
    bool const looked = GetFileInformationByHandle(now, &there);
    CloseHandle(now);
    std::uint64_t identity[4];
    identify(there, identity);
    return looked && std::equal(std::begin(identity), std::end(identity), std::begin(identity_));
}

void drop_file::open_again()
{
    close();
    take(as_number(open_drop_file({})));
}

void drop_file::close()
{
    if (handle_ != as_number(INVALID_HANDLE_VALUE))
        CloseHandle(as_handle(handle_));
    handle_ = as_number(INVALID_HANDLE_VALUE);
}

temp_file temp_file::create(std::string_view dos_name, drop_file& beside)
{
    output_path = dos_name;
    std::wstring const name = wide(output_path);
    // Windows replaces no file that is open, so the drop file is closed
    // while this run waits for the run at work, and opened again after:
    // that run may have replaced it meanwhile.
    beside.close();
    HANDLE const turn = wait_for_turn(name, beside.name());
    beside.open_again();
    // A file left at this name by an earlier run is removed rather than
    // opened, so that a link planted here can never redirect the write. The
    // new file takes the folder's permissions, as the drop file did.
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(name.c_str()))
        fail({"cannot remove the old ", output_path});
    // DELETE, so that a stop may remove it while it is open.
    HANDLE const handle = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail({"cannot create ", output_path});
    return temp_file(output_path, as_number(handle), as_number(turn));
}

temp_file::temp_file(std::string_view name, std::intptr_t handle, std::intptr_t turn)
    : name_(name), handle_(handle), turn_(turn)
{
    EnterCriticalSection(&pending_section);
    pending = this;
    LeaveCriticalSection(&pending_section);
}

temp_file::~temp_file() = default;

void temp_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &count, nullptr))
            fail({"cannot write ", name_});
        // Nothing written, and no error: the disk can take no more.
        if (count == 0)
            fail({"cannot write ", name_}, ERROR_DISK_FULL);
        bytes.remove_prefix(count);
    }
}

bool temp_file::replace(drop_file& target)
{
    EnterCriticalSection(&pending_section);
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the drop file renamed into place but empty.
    HANDLE const handle = as_handle(handle_);
    if (!FlushFileBuffers(handle))
        fail({"cannot flush ", name_});
    // The file at the drop file's name must still be the one read: the BBS
    // may have put the next caller's there meanwhile. Windows swaps no two
    // names in one step, so a moment lies between this look and the move.
    if (!target.is_at(target.name())) {
        start_again(target);
        LeaveCriticalSection(&pending_section);
        return false;
    }
    handle_ = as_number(INVALID_HANDLE_VALUE);
    if (!CloseHandle(handle))
        fail({"cannot close ", name_});
    target.close();
    // One move replaces the drop file: there is no moment without it. While
    // a reader has it open without letting it be deleted, Windows refuses the
    // move; a reader is done in moments, so the move is tried again a while.
    std::wstring const from = wide(name_);
    std::wstring const to = wide(target.name());
    for (DWORD waited = 0, pause = 1;; waited += pause, pause = std::min<DWORD>(pause * 2, 50)) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            break;
        DWORD const code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)
            || waited >= most_milliseconds_refused)
            fail({"cannot rename ", name_, " to ", target.name()}, code);
        Sleep(pause);
    }
    pending = nullptr;
    // The section stays held: a stop event now waits for the end of the run.
    return true;
}

void temp_file::start_again(drop_file& target)
{
    target.open_again();
    HANDLE const handle = as_handle(handle_);
    if (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(handle))
        fail({"cannot empty ", name_});
}

void discard_pending_output()
{
    EnterCriticalSection(&pending_section);
    // Windows removes no file that is still open: the run ends right after.
    if (temp_file const* const file = std::exchange(pending, nullptr)) {
        if (file->handle() != as_number(INVALID_HANDLE_VALUE))
            CloseHandle(as_handle(file->handle()));
        DeleteFileW(wide(file->name()).c_str());
    }
    LeaveCriticalSection(&pending_section);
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

void console_parts(std::string_view const* parts, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        console_write(parts[i]);
    console_write("\r\n");
}

void console_reset()
{
    if (console_has_colour())
        SetConsoleTextAttribute(console(), colours_before);
}

}  // namespace runtime
