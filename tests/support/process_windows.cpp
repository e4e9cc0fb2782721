// Running a program on Windows: CreateProcess with the scratch directory current.
#include "support/process.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace test_support {

namespace {

// Starts a child process with its standard output and standard error on two pipes and collects
// both, along with its exit code. `run` joins the arguments into one quoted command line, starts
// the child while the requested variables are set in this process, and closes its own copies of
// the child's handles. It then reads both pipes to their end before it waits for the process. The
// environment belongs to the whole process, so a mutex lets one start at a time change it.
std::wstring wide(std::string const& text)
{
    int const size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

// One argument as the C run-time's parser reads it back.
std::wstring quoted(std::wstring const& argument)
{
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, where each is doubled and one more
        // escapes the quote itself: a\"b has one, so three come out before the quote. Before other
        // characters they stay as they are.
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    // The closing quote follows these, so they are doubled to keep it from being escaped.
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

// Takes over `pipe` and closes it. Reading ends once no write end of the pipe is open.
void read_all(HANDLE pipe, std::string& sink)
{
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
        sink.append(buffer, count);
    CloseHandle(pipe);
}

// Sets variables for a child to inherit, and puts them back afterwards.
class environment_override {
public:
    explicit environment_override(std::vector<std::pair<std::string, std::string>> const& variables)
    {
        for (auto const& [name, value] : variables) {
            wchar_t old[32768];
            DWORD const size = GetEnvironmentVariableW(wide(name).c_str(), old, 32768);
            saved_.push_back({wide(name), size > 0 ? std::optional<std::wstring>(old) : std::nullopt});
            SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
        }
    }
    ~environment_override()
    {
        // A null value removes a variable that was not there before.
        for (auto const& [name, value] : saved_)
            SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace

outcome run(launch const& what)
{
    if (what.console_on_terminal)
        throw std::runtime_error("no terminal for a child on Windows");

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE console_read, console_write, output_read, output_write;
    if (!CreatePipe(&console_read, &console_write, &inherit, 0)
        || !CreatePipe(&output_read, &output_write, &inherit, 0))
        throw std::runtime_error("cannot make a pipe");
    // Both ends were made inheritable; the child should get only the write ends.
    SetHandleInformation(console_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE const nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr);

    std::wstring command_line = what.raw_command_line
        ? quoted(wide(what.command.front())) + L" " + wide(*what.raw_command_line)
        : std::wstring();
    if (!what.raw_command_line) {
        for (auto const& argument : what.command)
            command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(argument));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = output_write;
    startup.hStdError = console_write;
    PROCESS_INFORMATION child{};
    BOOL started = FALSE;
    DWORD start_error = 0;
    {
        // Runs in the background start at once: the environment is the
        // process's own, set around each start.
        static std::mutex one_start_at_a_time;
        // Taken before the override, so that the old environment is back before the lock is
        // released.
        std::lock_guard const starting(one_start_at_a_time);
        environment_override const environment(what.environment);
        // Now and then Wine loses a new process before its first instruction,
        // and the start fails with ERROR_INTERNAL_ERROR: nothing of the
        // program ran, so it is started again.
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            // CreateProcessW may write into the command line, hence the mutable buffer. The null
            // environment makes the child inherit ours, with the overrides in it.
            started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     what.directory.wstring().c_str(), &startup, &child);
            // Kept at once, since later calls can replace the last error.
            start_error = started ? 0 : GetLastError();
            if (start_error != ERROR_INTERNAL_ERROR)
                break;
        }
    }
    // While we held these write ends, the reads below would never end.
    CloseHandle(console_write);
    CloseHandle(output_write);
    CloseHandle(nothing);
    if (!started) {
        CloseHandle(console_read);
        CloseHandle(output_read);
        throw std::runtime_error("cannot start " + what.command.front() + " (error "
                                 + std::to_string(start_error) + ")");
    }

    outcome result;
    // Both pipes are read at once: a child blocked on a full one would never close the other.
    std::thread output_reader(read_all, output_read, std::ref(result.output));
    read_all(console_read, result.console);
    output_reader.join();
    // The pipes can close before the process ends, and its exit code is final only then.
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    result.status = static_cast<int>(status);
    return result;
}

}  // namespace test_support
