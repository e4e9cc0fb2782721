// The run-time layer: every file, console and command-line operation the
// program makes. Only the files in this folder know which system they run on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime {

// The one way an operation fails: what was being done, to which file, and
// why, as in "cannot open DORINFO1.DEF: No such file or directory".
class error : public std::runtime_error {
public:
    error(std::string_view action, std::string_view name, std::string_view reason);
};

// The file to be opened for reading is not there at all.
class missing_file : public error {
public:
    missing_file(std::string_view name, std::string_view reason);
};

class output_file;

// A file open for reading in blocks.
class input_file {
public:
    input_file(input_file&& other) noexcept;
    input_file& operator=(input_file&&) = delete;
    ~input_file();

    // The file's name as it stands in the directory.
    const std::string& name() const noexcept { return name_; }

    // The next block of the file; empty once the whole file has been read.
    std::string_view read();

    void close();

    friend input_file open_input(std::string_view dos_name);
    friend output_file create_output(std::string_view name, const input_file& like);

private:
    input_file(std::string name, std::intptr_t handle);

    std::string name_;
    std::intptr_t handle_;
    std::unique_ptr<char[]> buffer_;  // left uninitialised: read() fills what it returns
};

// Opens a file of the current directory for reading. DOS names know no case,
// so where no file bears the name exactly, the one file whose name matches it
// but for case is taken instead.
input_file open_input(std::string_view dos_name);

// A file written in full under a temporary name, then put in the place of
// another file in one step.
class output_file {
public:
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&&) = delete;
    ~output_file();

    void write(std::string_view bytes);

    // Puts this file in the place of `target` and closes it. The target is
    // never missing and never half-written: it is the old file until the
    // rename, the complete new one after it.
    void replace(const std::string& target);

    friend output_file create_output(std::string_view name, const input_file& like);

private:
    output_file(std::string name, std::intptr_t handle);

    std::string name_;
    std::intptr_t handle_;
};

// Creates `name` afresh and empty, never through a link left at that name,
// with the permission bits (and, where the process may set them, the owner
// and group) of `like`.
output_file create_output(std::string_view name, const input_file& like);

// The text after the program's name and the blanks that follow it, as a DOS
// command tail holds it; on systems that split the command line into
// arguments, the arguments joined by single blanks.
std::string command_tail(int argc, char** argv);

// The value of the decimal number that begins `text` after leading blanks:
// optional sign, digits with an optional decimal point, optional exponent.
// 0 where no such number begins the text.
double numeric_value(std::string_view text);

// The console is standard error, so that nothing the program says can mix
// with what a door or a script reads from standard output.
// A line is written from its parts without building it in memory, so that
// even running out of memory can be reported.
void console_colour(int colour);
void console_line(std::initializer_list<std::string_view> parts);
void console_reset();

}  // namespace runtime
