// What the parts of the run's file handling share: the paths of the run's
// files, the waits, the error lines, and the looks each part asks of a
// name. The parts: finding the drop file and reading it (files.cpp), the
// turn and what a cut-off swap left (turn.cpp), what a new file keeps of
// the drop file (inherit.cpp), and the replace and its recovery
// (replace.cpp). Each system gives them the calls of system.hpp, which
// decide nothing.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/system.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace runtime::files {

using system::can;
using system::error;
using system::file_status;
using kind = file_status::kind;

// The drop file's path as the messages name it: as given, or as its links
// lead, from the folder the run started in; the temporary file's and the
// lock file's beside it. Once the drop file's folder is the current one,
// each is used by its name after the last slash.
constexpr std::size_t most_path_bytes = 4096;
extern char drop_path[most_path_bytes];
extern char temp_path[most_path_bytes];
extern char lock_path[most_path_bytes];
// The drop file's name as it was found, whatever the case of its letters,
// before any link was followed.
extern char found_name[16];
// Where the system renames no file over another, the old drop file stands
// aside under this name during the replace. (Each ends in a NUL, for the
// system's calls.)
extern std::string_view aside_name;
// Where a drop file the BBS put in place during the replace cannot be put
// back, it is kept under this name, which no run removes.
extern std::string_view kept_name;

// How long a call is tried again while another program holds the file for a
// moment (Windows lets nobody open or replace a file that is being moved, or
// is open without letting it be deleted).
constexpr unsigned most_milliseconds_refused = 2'000;

// The lock file, open from the run's turn to its end.
extern system::handle lock_file;

// The one rule for waiting on what another program holds: the call is tried
// again after a pause that doubles, up to 20 ms, until the time given has
// passed. A stop signal ends a wait as it ends the run.
class patience {
public:
    explicit patience(unsigned most_milliseconds)
        : most_(most_milliseconds), since_(system::milliseconds())
    {
    }

    // Waits before the next try; false once the time given is used up.
    bool wait()
    {
        if (system::milliseconds() - since_ >= most_)
            return false;
        system::pause(pause_);
        pause_ = std::min(pause_ * 2, 20u);
        return true;
    }

private:
    unsigned most_;
    std::uint64_t since_;
    unsigned pause_ = 1;
};

// Most error lines say "cannot <do> <file>: <why>". Made in one place, the
// line costs a call little: the DOS program has 9 KiB for all it holds.
[[noreturn]] void stop_on(char const* doing, std::string_view const& name, char const* why);
[[noreturn]] void fail(char const* doing, std::string_view const& name, error code);
[[noreturn]] void fail_to_rename(std::string_view const& from, std::string_view const& to, error code);

// Where a step of the replace ends it (temp_file::put_in_place): with the
// rewrite in place; with the BBS's newer file opened to be read and
// rewritten; or with a stop, and the words of its line, which the replace
// makes into the stop in one place. A step that goes on returns `go_on`.
class ending {
public:
    enum class how : unsigned char { go_on, done, start_again, stopped, stopped_in_place };

    static ending going_on() noexcept { return ending(how::go_on); }
    static ending done() noexcept { return ending(how::done); }
    static ending starting_again() noexcept { return ending(how::start_again); }
    // "<doing><name>: <why>", as "cannot rewrite DORINFO1.DEF: the BBS ...".
    static ending stop(char const* doing, std::string_view name, char const* why) noexcept
    {
        return ending(how::stopped, {doing, name}, 0, why);
    }
    // "<doing><name><more><last>: " and what the system says of `code`, as
    // "cannot rename A to B: ..." (said as the run stops: the system may
    // keep its text in one buffer for every call).
    static ending fail(char const* doing, std::string_view name, error code, std::string_view more = {},
                       std::string_view last = {}) noexcept
    {
        return ending(how::stopped, {doing, name, more, last}, code, nullptr);
    }
    static ending fail_to_rename(std::string_view from, std::string_view to, error code) noexcept
    {
        return fail("cannot rename ", from, code, " to ", to);
    }
    // What fails once the rewrite is in place, which the line says too.
    static ending fail_in_place(char const* doing, std::string_view name, error code) noexcept
    {
        return ending(how::stopped_in_place, {doing, name}, code, nullptr);
    }

    how is() const noexcept { return is_; }
    bool ends() const noexcept { return is_ != how::go_on; }
    // Where the step stopped the replace, the stop, with the line it said
    // (and, where the rewrite is in place, that it is there: `drop_shown`).
    void stop_if_stopped(std::string_view const& drop_shown) const;

private:
    struct words {
        std::string_view doing, name, more = {}, last = {};
    };
    explicit ending(how is) noexcept : is_(is) {}
    ending(how is, words said, error code, char const* why) noexcept : is_(is), said_(said), code_(code), why_(why) {}

    how is_;
    words said_{};
    error code_ = 0;
    char const* why_ = nullptr;
};

// The name after the last slash of `path`.
char const* local_part(char const* path);

// `text` as a C string in `into`, which holds it: the names here are DOS names.
template <std::size_t size>
std::string_view set(char (&into)[size], std::string_view text)
{
    std::size_t const length = std::min(text.size(), size - 1);
    std::memcpy(into, text.data(), length);
    into[length] = '\0';
    return {into, length};
}

// `dos_name` with another extension, as "DORINFO1.BAK".
template <std::size_t size>
std::string_view set_with_extension(char (&into)[size], std::string_view dos_name, char const (&extension)[4])
{
    std::string_view const name = set(into, dos_name);
    std::memcpy(into + dos_name.size() - 3, extension, 3);
    return name;
}

// `dos_name` in the drop file's folder, as the messages name it.
std::string_view beside_drop_file(char (&into)[most_path_bytes], std::string_view dos_name);

// Removes the file at `name`: 0, or the missing code where nothing is
// there. A read-only file goes as any other: it is the old drop file aside,
// or the temporary file of a read-only one (see create_like).
error remove_file(char const* name);

// Whether the file at `name` holds what `known` held, its size and the hash
// of its bytes (whichever file it is): 0, or the error of a read that failed
// (where no file is there, it does not). On a share what is read must come
// from the server.
error holds(char const* name, bool on_a_share, known_file const& known, bool& same);

// What a new file keeps of the drop file (inherit.cpp).

// What a file the run makes keeps of the drop file, `from`, open as `file`
// and shown as `name`: its owner and group where the run may give them;
// where it may give only the group, that; where neither, the run's own
// stay. A run that may give any owner (root) and cannot (as where a share
// maps root to nobody) says so, and goes on: the file is made all the same.
// Then `permissions`, given after the owner, which can clear some.
error inherit(system::handle file, std::string_view const& name, file_status const& from, std::uint32_t permissions);
// A file at `name` that this run has just made, open as `file`, and that
// cannot be what it is to be, `why`: closed, and gone from its name.
error unmade(char const* name, system::handle& file, error why);
// Creates `name` as the new drop file, which keeps what the door may rely on
// of the old one, `old` (see inherit.cpp).
error create_like(char const* name, std::string_view const& shown, drop_file const& old, system::handle& file);

// The turn (turn.cpp), where runs happen at once.

// Takes the turn: the lock on the lock file beside the drop file `drop`
// (DORINFO1.LCK beside DORINFO1.TMP, `temp_dos_name`), made anew under the
// turn where it does not let in exactly the drop file's writers. The drop
// file is closed while the run waits, and opened again after it: the run
// that had the turn before may have replaced it.
void take_the_turn(drop_file& drop, std::string_view const& temp_dos_name);
// What the turn found of the lock file: whether it lets in exactly the
// drop file's writers, and whether a record in it (or in the one it made
// anew) could have been written by others, and so tells nothing.
struct turn_found {
    bool lock_fits = true;
    bool in_doubt = false;
};
extern turn_found the_turn;

// The swap record (swap.cpp), where names swap.
// Whether the lock file `lock`, of `size` bytes, holds a swap record; and
// whether the one in the lock file tells of a swap under way in this boot.
bool holds_a_swap_record(system::handle lock, std::uint64_t size);
bool the_lock_file_tells_of_a_swap_under_way();
// The record of a swap about to be made, of `rewrite` with the drop file
// `read`; and its clearing once the swap is over (a failed clearing is
// said, and the run goes on).
ending record_the_swap(known_file const& rewrite, known_file const& read);
void clear_the_record();

}  // namespace runtime::files
