// The run-time layer: every file, console and command-line operation the
// program makes. Only the files in this folder know which system they run on.
// Nothing here throws: an operation either succeeds or ends the run in stop().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace runtime {

class output_file;

// How a run ends, as the door's launch script sees it.
enum exit_status : int { rewritten = 0, failed = 1, usage_shown = 2 };

// Readies the process for the run, before any file is opened, and names the
// program for the error lines.
void start(std::string_view program_name);

// The one way an operation fails. Removes the temporary file this run made,
// if any, says on the console what was being done, to which file and why, as
// in "RATELOK1: cannot open DORINFO1.DEF: No such file or directory", then a
// line of advice where there is one, and ends the run with status 1.
[[noreturn]] void stop(std::string_view action, std::string_view name, std::string_view reason,
                       std::string_view advice = {});

// Ends the run; every file still open is closed.
[[noreturn]] void end(exit_status status);

// A file open for reading in blocks. There is one in a run: its name and
// buffer are the run-time layer's.
class input_file {
public:
    input_file(input_file const&) = delete;
    input_file& operator=(input_file const&) = delete;
    ~input_file();

    // The file's name as the messages give it.
    std::string_view name() const noexcept { return name_; }

    // The next block of the file; empty once the whole file has been read.
    std::string_view read();

private:
    friend input_file open_input(std::string_view dos_name, std::string_view advice_when_missing);
    friend class output_file;
    friend output_file create_output(std::string_view dos_name, input_file const& beside);
    input_file(std::string_view name, std::intptr_t handle) : name_(name), handle_(handle) {}

    std::string_view name_;
    std::intptr_t handle_;
};

// Opens the drop file `dos_name` of the current directory to be rewritten,
// and waits its turn: while another run rewrites the same file, this one
// waits (for a bounded time), then opens the file as that run left it. The
// file stays this run's until it ends. Only a regular file with a single name
// is taken; see posix.cpp for names that differ in case and symbolic links.
// Where no such file exists, the error stop gives `advice_when_missing`.
input_file open_input(std::string_view dos_name, std::string_view advice_when_missing);

// A file written in full under a temporary name, then put in the place of
// another file in one step. There is one in a run.
class output_file {
public:
    output_file(output_file const&) = delete;
    output_file& operator=(output_file const&) = delete;
    ~output_file();

    std::string_view name() const noexcept { return name_; }

    void write(std::string_view bytes);

    // Puts this file in the place of `target` and closes it. The target is
    // never missing and never half-written: it is the old file until the
    // rename, the complete new one after it.
    void replace(input_file& target);

private:
    friend output_file create_output(std::string_view dos_name, input_file const& beside);
    output_file(std::string_view name, std::intptr_t handle) : name_(name), handle_(handle) {}

    std::string_view name_;
    std::intptr_t handle_;
};

// Creates `dos_name` afresh and empty in the folder of `beside`, never through
// a link left at that name, with the permissions of `beside` where the system
// has them. Until replace(), the error stop removes it.
output_file create_output(std::string_view dos_name, input_file const& beside);

// The text after the program's name and the blanks that follow it, as a DOS
// command tail holds it; on systems that split the command line into
// arguments, the arguments joined by single blanks. It lasts for the run.
std::string_view command_tail(int argc, char** argv);

// The console is standard error, so that nothing the program says can mix
// with what a door or a script reads from standard output. A line is written
// from its parts without building it in memory, so that even running out of
// memory can be reported.
void console_colour(int colour);
void console_line(std::initializer_list<std::string_view> parts);
void console_reset();

}  // namespace runtime
