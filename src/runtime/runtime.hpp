// The run-time layer: every file, console and command-line operation the
// program makes. Only the files in this folder know which system they run on.
// Nothing here throws: an operation either succeeds or ends the run in stop().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace runtime {

// How a run ends, as the door's launch script sees it. A run stopped by a
// hang-up or Ctrl-C ends as the system's programs end then (see README).
enum exit_status : int { rewritten = 0, failed = 1, usage_shown = 2 };

// Readies the process for the run, before any file is opened, and names the
// program for the error lines.
void start(std::string_view program_name);

// The one way an operation fails. Removes the temporary file this run made,
// if any, says on the console what was being done (`action`, the names of
// the files among its parts) and why, as in "RATELOK1: cannot open
// DORINFO1.DEF: No such file or directory", then a line of advice where
// there is one, and ends the run with status 1. The line is written from
// its parts, so that it needs no memory.
[[noreturn]] void stop(std::initializer_list<std::string_view> action, std::string_view reason,
                       std::initializer_list<std::string_view> advice = {});

// Ends the run; every file still open is closed.
[[noreturn]] void end(exit_status status);

// The drop file, open for reading in blocks. There is one in a run: its
// name and buffer are the run-time layer's.
class drop_file {
public:
    // Opens the drop file `dos_name` of the current directory. Only a
    // regular file with a single name is taken; see posix.cpp for names that
    // differ in case and symbolic links. Where no such file exists, the
    // error stop gives `advice_when_missing`.
    static drop_file open(std::string_view dos_name, std::string_view advice_when_missing);

    drop_file(drop_file const&) = delete;
    drop_file& operator=(drop_file const&) = delete;
    ~drop_file();

    // The file's name as the messages give it.
    std::string_view name() const noexcept { return name_; }

    // The next block of the file; empty once the whole file has been read.
    std::string_view read();

    // Whether the file at `name` in the drop file's folder is still the one
    // opened: the same file, unchanged since. False once the BBS has put the
    // next caller's drop file there.
    bool is_at(std::string_view name) const;

    // Opens the file now at the drop file's name, to be read from its start.
    void open_again();

    // The system's handle of the open file, and what the system said of the
    // file when it was opened, for the temporary file that replaces it.
    std::intptr_t handle() const noexcept { return handle_; }
    std::uint32_t attributes() const noexcept { return attributes_; }

    // Closes the file before it is replaced, on systems that replace no open file.
    void close();

private:
    drop_file(std::string_view name, std::intptr_t handle) : name_(name) { take(handle); }
    // Takes `handle`, just opened, and what the system says of its file.
    void take(std::intptr_t handle);

    std::string_view name_;
    std::intptr_t handle_;
    std::uint32_t attributes_ = 0;    // its mode, or DOS's attributes
    // The file, its size and when it last changed (DOS, which runs one
    // program at a time, has no need of it).
    [[maybe_unused]] std::uint64_t identity_[4] = {};
};

// The temporary file: written in full under its own name, then put in the
// place of the drop file in one step. There is one in a run.
class temp_file {
public:
    // Creates `dos_name` empty in the folder of `beside`, never through a
    // link left at that name, with the permissions of `beside` where the
    // system has them. Runs that would use the same temporary file take
    // turns: this one waits (for a bounded time) while another holds it,
    // and then holds it itself until the run ends. Until replace(), the
    // error stop and the signals that end a run remove it: it registers
    // itself as the run's pending output when made, and unregisters in
    // replace().
    static temp_file create(std::string_view dos_name, drop_file& beside);

    temp_file(temp_file const&) = delete;
    temp_file& operator=(temp_file const&) = delete;
    ~temp_file();

    std::string_view name() const noexcept { return name_; }
    // The system's handle of the file while it is open for writing.
    std::intptr_t handle() const noexcept { return handle_; }

    void write(std::string_view bytes);

    // Puts this file in the place of `target`, if the file at the target's
    // name is still the one read: the target is never missing and never
    // half-written. Where the BBS has put another drop file there since,
    // leaves that one in place, opens it as the target and empties this file
    // to be written again, and returns false.
    bool replace(drop_file& target);

private:
    temp_file(std::string_view name, std::intptr_t handle, std::intptr_t turn);
    void start_again(drop_file& target);

    std::string_view name_;
    std::intptr_t handle_;  // open for writing until replace()
    // What holds this run's turn on the name until the run ends (none on DOS).
    [[maybe_unused]] std::intptr_t turn_;
};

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
