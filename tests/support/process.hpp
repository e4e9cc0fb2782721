// Runs a built program in a scratch directory and captures how it ended,
// with the files the tests give it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct outcome {
    int status = -1;      // the exit status; -1 when the program did not exit normally
    std::string console;  // all it wrote to standard error
    std::string output;   // all it wrote to standard output
};

struct launch {
    std::vector<std::string> command;  // the program and its arguments
    std::filesystem::path directory;
    std::vector<std::pair<std::string, std::string>> environment = {};  // set on top of ours
    bool console_on_terminal = false;  // standard error on a terminal instead of a pipe (POSIX)
    bool console_gone = false;         // standard error a pipe that nobody reads any more (POSIX)
    // On Windows, where a program reads its command line whole: the text after
    // the program's name, in place of the arguments.
    std::optional<std::string> raw_command_line = std::nullopt;
};

outcome run(launch const& what);

// The sample drop file, examples/DORINFO1.DEF: 13 lines as a BBS writes them,
// with CR LF line ends. Defined here, so that it is ready before any test
// file's own constants made from it.
inline std::string const drop_file =
#include "sample_drop_file.inc"
    ;

// The drop file with its fifth line in place of "2400 BAUD,N,8,1".
std::string with_speed_line(std::string_view speed_line);

// A fresh empty directory, removed with all it holds at the end of the test.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(scratch_directory const&) = delete;
    scratch_directory& operator=(scratch_directory const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(std::filesystem::path const& path, std::string_view bytes);
std::string read_file(std::filesystem::path const& path);

// The names in a directory, sorted.
std::vector<std::string> names_in(std::filesystem::path const& directory);

}  // namespace test_support
