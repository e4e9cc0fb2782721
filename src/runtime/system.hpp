// What each system gives the rest of the run-time layer: thin calls, each one
// system call's worth of work, that return 0 or the system's own error code
// and decide nothing; files.cpp decides. posix.cpp, windows.cpp and dos.cpp
// each define all of them, in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace runtime::system {

// 0, or the system's own code for what went wrong: errno, a Windows error
// code, a DOS error code.
using error = std::uint32_t;

// An open file.
using handle = std::intptr_t;
inline constexpr handle no_handle = -1;

// What a look at a file tells: which file it is, and enough to see that it
// has changed since. Where the system cannot tell files apart (DOS), every
// file is device 0, file 0. Filled in whole by the call that looks.
struct file_status {
    enum class kind : std::uint8_t { regular, link, other };  // other: a folder, a device, a FIFO
    kind type;
    std::uint32_t links;    // how many names it has
    std::uint64_t device;   // the device or volume it is on
    std::uint64_t file;     // which file on it
    std::uint64_t size;
    std::uint64_t written;  // when its bytes last changed
    std::uint64_t changed;  // when anything of it last changed
};

// The process.

// Whatever the system needs settled before the run opens any file, then
// the handlers that call runtime::stopped_by() when a stop signal comes.
void prepare();
[[noreturn]] void end(int status);
// The text after the program's name and the blanks that follow it.
std::string_view command_tail(int argc, char** argv);
// The system's own words for an error.
std::string_view reason(error code);

// The few errors that files.cpp tells apart.
bool is_missing(error code);      // no such file (or folder on the way)
bool is_busy(error code);         // another program holds the file so for a moment (Windows)
bool is_unsupported(error code);  // the system or its file system cannot do it at all
bool is_refused(error code);      // permission denied
bool is_timeout(error code);      // the turn was not free in the time given

// Holds back the stop signals (hang-up, Ctrl-C, the BBS's stop request)
// until release_stops(); one that came meanwhile is then handled.
void hold_stops();
void release_stops();

// A steady clock, and a wait on it.
std::uint64_t milliseconds();
void pause(unsigned milliseconds);

// What the system can do.
bool names_have_case();      // DORINFO1.DEF and dorinfo1.def are two names
bool renames_over();         // a rename may take the name of a file that is there
bool replaces_open_files();  // a file may be replaced while this run has it open
bool others_may_write();     // other programs run meanwhile (not on DOS)

// Names in the current folder, or paths from it. A link at the name is never
// followed, but by read_link.

error look_at(char const* name, file_status& status);
error read_link(char const* name, char* into, std::size_t size, std::size_t& length);
error enter_folder(char const* path);
// The names in the current folder, one at a time; a name lasts until the next.
error open_listing();
error next_name(std::string_view& name);  // empty at the end
void close_listing();

// Open files.

error open_to_read(char const* name, handle& file);  // never blocks on a FIFO
error open_to_write(char const* name, handle& file);  // a file that is there
// Creates `name`, which must not be there, with the permissions of the file
// open as `like` (DOS reads them from its name, `like_name`).
error create_new(char const* name, char const* like_name, handle like, handle& file);
error status_of(handle file, file_status& status);
// Whether the device and file numbers of a status name the file itself, and
// its sizes and times are current: not on network shares and FUSE, where
// they may belong to the name or come from a cache.
error identifies_files(handle file, bool& identifies);
// The next block of the file in the system's own buffer; empty at the end.
error read(handle file, std::string_view& block);
// Writes some of `bytes`: `written` says how many.
error write(handle file, std::string_view bytes, std::size_t& written);
error empty(handle file);  // nothing left in it
error flush(handle file);  // its bytes on the disk
error close(handle file);

// Names in the current folder.

error remove(char const* name);  // missing where nothing is at the name
error rename(char const* from, char const* to);
// Swaps the files at two names in one step.
error exchange(char const* one, char const* other);
// Takes the turn on the temporary file `name` of the current folder, waiting
// at most `milliseconds` for the run that has it; the turn is this run's until
// it ends.
error take_turn(char const* name, unsigned milliseconds);

// The console: standard error. A line is written from its parts, the line
// end added.
void console_parts(std::string_view const* parts, std::size_t count);
void console_colour(int colour);
void console_reset();

}  // namespace runtime::system

// What common.cpp gives the rest of the layer.
namespace runtime {

// Says on the console what failed and why, as the error stop does, where
// the run goes on: its work is done all the same.
void warn(std::initializer_list<std::string_view> action, std::string_view reason);

// Called by a system's stop handler: removes the temporary file this run
// has not yet put in place and says what stopped the run. The handler then
// ends the run as the system ends a program stopped so.
void stopped_by(std::string_view what);

// Sets the C++ library's new and terminate handlers, which end in the error
// stop (on systems whose programs link the library).
void set_handlers();

[[noreturn]] void stop_on_unexpected_error();

}  // namespace runtime
