// Runs a built program in a directory and captures how it ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct outcome {
    int status = -1;      // the exit status; -1 when the program did not exit normally
    std::string console;  // all it wrote to standard error
    std::string output;   // all it wrote to standard output
};

struct launch {
    std::vector<std::string> command = {};  // the program and its arguments
    std::filesystem::path directory = {};
    std::vector<std::pair<std::string, std::string>> environment = {};  // set on top of ours
    bool console_on_terminal = false;  // standard error on a terminal instead of a pipe (POSIX)
    bool console_gone = false;         // standard error a pipe that nobody reads any more (POSIX)
    // On Windows, where a program reads its command line whole: the text after
    // the program's name, in place of the arguments.
    std::optional<std::string> raw_command_line = std::nullopt;
};

outcome run(launch const& what);

// The same in the background, from here until `wait()` or the end of the scope.
class background_run {
public:
    explicit background_run(launch what) : thread_([this, what = std::move(what)] { result_ = run(what); }) {}
    ~background_run()
    {
        if (thread_.joinable())
            thread_.join();
    }
    background_run(background_run const&) = delete;
    background_run& operator=(background_run const&) = delete;

    outcome const& wait()
    {
        thread_.join();
        return result_;
    }

private:
    outcome result_;
    std::thread thread_;
};

}  // namespace test_support
