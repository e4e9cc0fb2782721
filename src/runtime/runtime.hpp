// The run-time layer: every file, console and command-line operation the
// program makes. Only the files in this folder know which system they run on.
// Nothing here throws: an operation either succeeds or ends the run in stop().
#pragma once

#include "runtime/content_hash.hpp"
#include "runtime/system.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace runtime {

// How a run ends, as the door's launch script sees it. A run stopped by a
// hang-up or Ctrl-C ends as the system's programs end then (see README).
enum exit_status : int { rewritten = 0, failed = 1, usage_shown = 2, answered = 0 };

// Readies the process for the run, before any file is opened, and names the
// program for the error lines.
void start(std::string_view program_name);

// The one way an operation fails. Removes the temporary file this run made
// and has not put in place, if any, says on the console what was being done
// (`action`, the names of the files among its parts) and why, as in
// "RATELOK1: cannot open DORINFO1.DEF: No such file or directory", then a
// line of advice where there is one, and ends the run with status 1. The
// line is written from its parts, so that it needs no memory.
[[noreturn]] void stop(std::initializer_list<std::string_view> action, std::string_view reason,
                       std::initializer_list<std::string_view> advice = {});

// Ends the run; every file still open is closed.
[[noreturn]] void end(exit_status status);

// The name the program was started by, as "RATELOK1" of /usr/bin/RATELOK1
// or of RATELOK1.exe: a link's or a copy's name. Empty where the system
// does not tell (DOS).
std::string_view called_name(int argc, char** argv);

// What the command line asks for, as GNU tools are asked: the whole command
// tail "--help" or "--version" (never on DOS, where it is a rate), or
// nothing but a rewrite.
enum class asked { rewrite, help, version };
asked what_is_asked(int argc, char** argv);
// Shows `lines`, each from its parts, on standard output, and ends the run
// with status 0.
[[noreturn]] void answer(std::initializer_list<std::initializer_list<std::string_view>> lines);

// A file as a run knows it: which file it is in its file system (not which
// file system: a boot can number devices anew), its size, and the hash of
// what it holds. The run knows so the drop file it read and the rewrite it
// wrote, and the swap record keeps both for a next run; whether the file at
// a name holds what one held is asked of this value alone.
struct known_file {
    std::uint64_t file;
    std::uint64_t size;
    std::uint64_t hash;
};

// What a run has read of a file, or written to one: how many bytes, and
// their hash.
class bytes_seen {
public:
    void start()
    {
        size_ = 0;
        hash_.start();
    }
    void add(std::string_view block)
    {
        hash_.add(block);
        size_ += block.size();
    }
    std::uint64_t size() const noexcept { return size_; }
    // The file numbered `file` as holding these bytes.
    known_file of(std::uint64_t file) const { return {file, size_, hash_.value()}; }

private:
    std::uint64_t size_ = 0;
    content_hash hash_;
};

// What a run read of the drop file, and the one way to tell whether the
// file at a name is still that file, unchanged since: by which file it is,
// its size and its times; where the times cannot show a change (a file
// changed within one step of the file system's clock) or the numbers and
// times belong to a share's names and caches, by a hash of what was read.
class what_was_read {
public:
    // How the check is made: by what a look tells alone (before a swap,
    // whose taking out is checked by content after it, so that what is
    // costly is done once); in full, the look, and what the file holds
    // where the look cannot tell (before a rename); or by content, as the
    // look tells but for the change time, which a swap moved, and what the
    // file holds (what a swap with the drop file's name took out).
    enum class how { by_look, in_full, by_content };

    // Where a look at a file on the drop file's file system names the file
    // itself (not on a share).
    void found_on(bool identifies) noexcept { identifies_ = identifies; }
    // Begins with the file just opened as `name`, given the file system's
    // clock now (the change time of a file just written).
    void begin(system::handle file, std::uint64_t clock, std::string_view const& name);
    // Each block as it is read; the empty one at the end.
    void add(std::string_view block);
    // Whether the file at `name` in the drop file's folder is the one read:
    // 0, or the system's error code where the name cannot be looked at (no
    // file there is no error: it is not found).
    system::error is_at(char const* name, how check, bool& found) const;
    // Whether a look at a file names the file itself (not on a share).
    bool identifies() const noexcept { return identifies_; }
    known_file known() const { return read_.of(status_.id.file); }

private:
    system::file_status status_{};
    bool identifies_ = true;
    // Whether the check in full compares what the file holds: where its
    // times cannot show a change, or tell nothing.
    bool compares_content_ = false;
    bytes_seen read_;
};

// The drop file, open for reading in blocks. There is one in a run.
class drop_file {
public:
    // Opens the drop file `dos_name` of the current folder, found whatever
    // the case of its name where names have case, and followed through
    // symbolic links to a file of the same name. Only a regular file with a
    // single name is taken. Where none is found, the error stop gives
    // `advice_when_missing`. The drop file's folder is the current one after.
    static drop_file open(std::string_view dos_name, std::string_view advice_when_missing);

    drop_file(drop_file const&) = delete;
    drop_file& operator=(drop_file const&) = delete;

    // The file's path as the messages give it.
    std::string_view const& name() const noexcept { return name_; }

    // The next block of the file; empty once the whole file has been read.
    std::string_view read();

    // What the temporary file asks of the drop file it replaces.

    // Opens the file now at the drop file's name, to be read from its start.
    void open_again();
    // Begins the check of what is read from here on, given the file
    // system's clock now (the change time of a file just written).
    void begin_the_check(std::uint64_t clock);
    what_was_read const& check() const noexcept { return read_; }
    // Whether a look at a file names the file itself (not on a share).
    bool identifies() const noexcept { return read_.identifies(); }
    // Whether its file system puts a rename and the freeing of a removed
    // file on the disk together (not FAT).
    bool journals() const noexcept { return journals_; }
    // Its name in its folder, and the system's handle while it is open.
    char const* local_name() const noexcept;
    system::handle handle() const noexcept { return handle_; }
    void close();

private:
    explicit drop_file(std::string_view name);

    std::string_view name_;
    system::handle handle_ = system::no_handle;
    bool journals_ = true;  // not FAT
    what_was_read read_;
};

// Runs that would use the same temporary file, `temp_dos_name`, take
// turns: this one waits (for a bounded time) while another holds the lock
// on the lock file beside it (DORINFO1.LCK beside DORINFO1.TMP), and then
// holds it itself until the run ends. The drop file is opened again once
// the run has its turn: the run before may have replaced it. Where runs
// happen one at a time (DOS), there is no turn.
void take_turn(drop_file& drop, std::string_view temp_dos_name);

namespace files {
class ending;
}

// The temporary file: written in full under its own name, then put in the
// place of the drop file in one step. There is one in a run.
class temp_file {
public:
    // Creates `dos_name` empty in the drop file's folder, with the drop
    // file's permissions where the system has them. Under the turn, whatever
    // is at its name was left by a run that was cut off, or is the empty
    // file of a usage screen, and is removed first. Until replace() has put
    // it in place, the error stop and the stop signals remove it.
    static temp_file create(std::string_view dos_name, drop_file& beside);

    temp_file(temp_file const&) = delete;
    temp_file& operator=(temp_file const&) = delete;

    std::string_view const& name() const noexcept { return name_; }

    void write(std::string_view bytes);

    // What a replace did: put this file in place, or left in place another
    // drop file that the BBS put there meanwhile, opened it as the target
    // and emptied this file to be written again.
    enum class outcome { done, start_again };

    // Puts this file in the place of `target`, if the file at the target's
    // name is still the one read: the target is never missing and never
    // half-written.
    outcome replace(drop_file& target);

    // Removes the temporary file that this run made and has not put in
    // place, if the file at its name is still it; for the error stop and the
    // stop signals. Safe in a signal handler: it needs no memory.
    static void discard_pending() noexcept;

    // Once the run has its turn, before the temporary file `dos_name` is
    // made: a run cut off between its swap and the end of it may have left
    // the BBS's newest drop file out of its place, at that name or as the
    // kept file, which goes back, or the run stops and names it. Where
    // names never swap, no run leaves one (DOS puts back the old drop file
    // that a cut-off rename left aside before the drop file is opened).
    static void finish_a_cut_off_swap(drop_file& drop, std::string_view dos_name);

private:
    temp_file(std::string_view name, drop_file& beside);
    // The steps of a replace where names move over others (see put_in_place).
    enum class step {
        check_before_swap,
        swap_in,
        look_at_what_came_out,
        swap_back,
        remove_the_file_read,
        check_before_rename,
        rename,
        write_out_the_rename,
    };
    // Each step goes on to the next, or ends the replace (files::ending).
    files::ending put_in_place(drop_file& target);
    void put_in_place_with_the_old_file_aside(drop_file const& target);
    static void put_back_what_a_cut_off_swap_left(drop_file& drop, std::string_view const& temp_shown);
    void require_its_state(step at) const;
    files::ending ready_to_replace(drop_file& target, what_was_read::how check);
    files::ending require_own_file_at_its_name(drop_file const& target);
    files::ending took_out_the_file_read(drop_file const& target, bool& took_it);
    files::ending keep_the_bbs_file(drop_file const& target, system::error why);
    files::ending start_again(drop_file& target);
    void discard() noexcept;
    char const* local_name() const noexcept;
    known_file known() const { return written_.of(status_.id.file); }

    // What stands at this file's name. This class alone changes what is
    // there, and says so here, with the stop signals held: nothing of the
    // run's; this run's own file, open to be written or closed for the
    // replace, which the error stop and the stop signals remove (if the file
    // there is still it); what a swap took out of the drop file's name (the
    // file read, or a file the BBS put in place meanwhile); or a file the
    // run found there that is not its own, which stays.
    enum class at_its_name : unsigned char { nothing, swapped_out, not_ours, ours_open, ours_closed };
    static void now_holds(at_its_name what) noexcept { at_its_name_ = what; }
    static at_its_name volatile at_its_name_;
    static temp_file* the_one_;

    std::string_view name_;
    system::handle handle_ = system::no_handle;  // open for writing until replace()
    // Which file it is, and the file system's clock when it was made or
    // emptied: its change time then.
    system::file_status status_{};
    // What has been written to it since, where other programs run meanwhile.
    bytes_seen written_;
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
