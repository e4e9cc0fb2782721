// What each system gives the rest of the run-time layer: thin calls, each one
// system call's worth of work, that return 0 or the system's own error code
// and decide nothing; the run's file handling (files.hpp) decides. posix.cpp,
// windows.cpp and dos.cpp each define all of them, in this order.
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

// Which file a look found: the device or volume it is on, and which file on
// it. Two looks found one file where their ids are equal. Where the system
// cannot tell files apart (DOS), every file is device 0, file 0.
struct file_id {
    std::uint64_t device;
    std::uint64_t file;
    friend bool operator==(file_id const&, file_id const&) = default;
};

// What a look at a file tells: which file it is, and enough to see that it
// has changed since. Filled in whole by the call that looks.
struct file_status {
    enum class kind : std::uint8_t { regular, link, other };  // other: a folder, a device, a FIFO
    kind type;
    std::uint32_t links;  // how many names it has
    file_id id;
    std::uint64_t size;
    std::uint64_t written;  // when its bytes last changed
    std::uint64_t changed;  // when anything of it last changed
    // What a new file can be given of it, where files have them (see
    // `abilities`): its owner, group and permission bits; its attributes
    // (DOS's look at a name tells them, its look at an open file does not).
    std::uint32_t owner;
    std::uint32_t group;
    std::uint32_t permissions;
    std::uint32_t attributes;
};

// A file's attributes, as DOS and Windows alike number them.
namespace attribute {
inline constexpr std::uint32_t read_only = 0x01;
inline constexpr std::uint32_t hidden = 0x02;
inline constexpr std::uint32_t system_file = 0x04;
inline constexpr std::uint32_t archive = 0x20;
}  // namespace attribute

// What a system can do, as the questions the file handling asks of it. A call
// that serves only an ability a system lacks is never made there, and that
// system need not define it.
struct abilities {
    bool names_have_case;     // DORINFO1.DEF and dorinfo1.def are two names
    bool renames_over;        // a rename may take the name of a file that is there
    bool swaps_names;         // two names may be swapped in one step (where the file
                              // system can: learned from the first refusal)
    bool runs_at_once;        // other programs run meanwhile: runs take turns, and the
                              // drop file may change under a run
    bool tells_files_apart;   // a look names the file itself, by device and number
    bool keeps_change_times;  // a look says when a file last changed
    bool answers_options;     // --help and --version are answered on standard output
    bool knows_its_name;      // a program knows the name it was started by, a link's or a copy's
    bool files_have_owners;   // a file has an owner, a group and permission bits
    bool files_have_attributes;  // a file is read-only, hidden, system or archived
    bool flushes_folders;     // a folder's names reach the disk only when it is flushed
                              // (Windows' renames write through)
    bool refuses_renames_over_open_files;  // as it refuses one it forbids: "access denied"
    bool tells_lock_holders;  // which process holds a lock can be looked up
    bool shows_names_of_others;  // a line may show a name that others chose: a link's
                                 // target, a name found in a folder, a process's name
};

#if defined(RATELOK_DOS)
// DOS knows no case in names and renames no file over another; it runs one
// program at a time, and knows a file by its name alone. Its programs hold
// no more than 9 KiB, and no --help or --version (the usage screen tells a
// DOS user what to type); the only names they show are their own.
inline constexpr abilities can{
    .names_have_case = false,
    .renames_over = false,
    .swaps_names = false,
    .runs_at_once = false,
    .tells_files_apart = false,
    .keeps_change_times = false,
    .answers_options = false,
    .knows_its_name = false,
    .files_have_owners = false,
    .files_have_attributes = true,
    .flushes_folders = true,
    .refuses_renames_over_open_files = false,
    .tells_lock_holders = false,
    .shows_names_of_others = false,
};
#elif defined(_WIN32)
// Windows knows no case in names, as DOS did, and keeps DOS's attributes;
// a folder's permissions are its files'. Its runs follow no link and list no
// folder, and its file names hold no control character.
inline constexpr abilities can{
    .names_have_case = false,
    .renames_over = true,
    .swaps_names = false,
    .runs_at_once = true,
    .tells_files_apart = true,
    .keeps_change_times = true,
    .answers_options = true,
    .knows_its_name = true,
    .files_have_owners = false,
    .files_have_attributes = true,
    .flushes_folders = false,
    .refuses_renames_over_open_files = true,
    .tells_lock_holders = false,
    .shows_names_of_others = false,
};
#else
inline constexpr abilities can{
    .names_have_case = true,
    .renames_over = true,
    .swaps_names = true,
    .runs_at_once = true,
    .tells_files_apart = true,
    .keeps_change_times = true,
    .answers_options = true,
    .knows_its_name = true,
    .files_have_owners = true,
    .files_have_attributes = false,
    .flushes_folders = true,
    .refuses_renames_over_open_files = false,
    .tells_lock_holders = true,
    .shows_names_of_others = true,
};
#endif

// The process.

// What the run does as a stop signal ends it, given what stopped it (as
// "Ctrl-C"), before the system ends it as it ends a program stopped so.
using stop_report = void (*)(std::string_view what);
// Whatever the system needs settled before the run opens any file, then
// the handlers that give `stopped` each stop signal that comes: empty, or
// why the program cannot run here.
std::string_view prepare(stop_report stopped);
[[noreturn]] void end(int status);
// The text after the program's name and the blanks that follow it.
std::string_view command_tail(int argc, char** argv);
// The name of the program's file as it was started, without its folder
// (or, on Windows, its .exe). Only where `can.knows_its_name`.
std::string_view called_name(int argc, char** argv);
// The system's own words for an error.
std::string_view reason(error code);

// The few errors that the file handling tells apart.
bool is_missing(error code);      // no such file (or folder on the way)
bool is_busy(error code);         // another program holds the file so for a moment (Windows)
bool is_unsupported(error code);  // the system or its file system cannot do it at all
bool is_refused(error code);      // permission denied
bool is_held(error code);         // another open file holds the lock
bool is_closing(error code);      // a share's client still holds a closed file a moment
bool is_taken(error code);        // a file is at the name already

// Holds back the stop signals (hang-up, Ctrl-C, the BBS's stop request)
// until release_stops(); one that came meanwhile is then handled.
void hold_stops();
void release_stops();

// A steady clock, and a wait on it.
std::uint64_t milliseconds();
void pause(unsigned milliseconds);

// Names in the current folder, or paths from it. A link at the name is never
// followed, but by read_link (where names have case: those systems have
// links, and their folders are listed).

error look_at(char const* name, file_status& status);
error read_link(char const* name, char* into, std::size_t size, std::size_t& length);
error enter_folder(char const* path);
// The names in the current folder, one at a time; a name lasts until the next.
error open_listing();
error next_name(std::string_view& name);  // empty at the end
void close_listing();

// Open files.

error open_to_read(char const* name, handle& file);  // never blocks on a FIFO
// As open_to_read, but what is read comes from the file system itself, not
// from a share's cache of the file's bytes (which an SMB client keeps while
// its server's own disk is written, and which can belong to another file
// than the one now at the name). `again`: to look again at a name that an
// open to read has read, not to read it.
error open_to_read_afresh(char const* name, bool again, handle& file);
error open_to_write(char const* name, handle& file);  // a file that is there; never blocks on a FIFO
// Creates `name`, which must not be there, with `attributes` where files
// have them; where they have owners, for this run's user alone.
error create_new(char const* name, std::uint32_t attributes, handle& file);
// Where files have owners: gives the file open as `file` an owner and a
// group, or its permission bits.
error give_owner(handle file, std::uint32_t owner, std::uint32_t group);
error give_permissions(handle file, std::uint32_t permissions);
// The lock file: made anew, empty, for this run's user alone (inherit.cpp
// then gives it its owner and permissions); or, where it is there, opened
// as it is, never following a link and never waiting on a FIFO. Either is
// open to read and write, so that it takes a lock and holds a record.
error create_lock_file(char const* name, handle& file);
error open_lock_file(char const* name, handle& file);
// Where files have owners: whether this run may give a file any owner, and
// the user it acts as.
bool may_give_any_owner();
std::uint32_t this_user();
error status_of(handle file, file_status& status);
// What the file system of an open file tells of itself.
struct file_system {
    // Whether the device and file numbers of a status name the file itself,
    // and its sizes and times are current: not on network shares and FUSE,
    // where they may belong to the name or come from a cache.
    bool identifies_files = true;
    // Where folders are flushed: whether the file system puts a rename and
    // the freeing of a removed file's space on the disk together (a journal,
    // copy on write): not FAT, which frees the clusters in its table at once
    // and writes each folder entry when that entry's own file is written out.
    bool journals_names = true;
};
error what_file_system(handle file, file_system& kind);
// The next block of the file in the system's own buffer; empty at the end.
error read(handle file, std::string_view& bytes);
// Where the old drop file steps aside (not `renames_over`), for two files
// read side by side: the file's next bytes, `got` of them, into `into`; and
// its time stamp, later ones the greater.
error read_into(handle file, char* into, std::size_t size, std::size_t& got);
std::uint32_t time_stamp(handle file);
// Writes some of `bytes`: `written` says how many.
error write(handle file, std::string_view bytes, std::size_t& written);
error empty(handle file);  // nothing left in it
error flush(handle file);  // its bytes on the disk
error close(handle file);
// Takes the lock on the whole file for this open file, without waiting; the
// file system keeps it, for every process, mount and machine that reaches
// the file, until the file is closed or the process ends, however it ends.
error lock(handle file);
// Where the system tells: which process holds the lock on `file`, as
// "process 1234 (RATELOK1)", or empty where none is found. It lasts until
// the next call.
error lock_holder(handle file, std::string_view& holder);
// Where names swap: the boot the system runs in, all zero where it does
// not tell; the record at the start of the lock file, `got` bytes of it (0
// where it has none); and a new one in its place.
using boot_id = unsigned char[16];
void this_boot(boot_id& boot);
error read_record(handle file, char* into, std::size_t size, std::size_t& got);
error write_record(handle file, std::string_view bytes);

// Names in the current folder.

// As look_at, but asking the file system itself: a share's cache of the
// folder's names is not taken for an answer.
error look_afresh(char const* name, file_status& status);
error remove(char const* name);  // a missing file is reported as such
// Where files have attributes: sets those of the file at `name`.
error give_attributes(char const* name, std::uint32_t attributes);
error rename(char const* from, char const* to);
// Where renames over open files are refused: opens the file at `name` to
// remove it, as a rename over it would, and closes it again; 0 where that
// works and the file is neither read-only nor a folder.
error open_to_remove(char const* name);
// Where names swap: renames `from` to `to` only where nothing is at `to`;
// swaps the files at two names in one step.
error rename_to_free(char const* from, char const* to);
error exchange(char const* one, char const* other);
// Where folders are flushed: the current folder's names on the disk (on DOS,
// every buffer DOS holds); and the whole file system of `beside`, a file
// open in it.
error flush_folder();
error flush_file_system(handle beside);

// Standard output: one line from its parts, the line end added.
void output_parts(std::string_view const* parts, std::size_t count);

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

}  // namespace runtime
