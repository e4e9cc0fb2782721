// The run's two files and the one way the temporary file takes the drop
// file's place, the same on every system: the turn, when a name may be
// removed or replaced, what is checked before and after the replace, the
// restarts, and every error stop of a file operation. Each system gives it
// the calls of system.hpp, which decide nothing.
#include "runtime/content_hash.hpp"
#include "runtime/runtime.hpp"
#include "runtime/system.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace runtime {

namespace {

using system::can;
using system::error;
using system::file_status;
using kind = file_status::kind;

// The drop file's path as the messages name it: as given, or as its links
// lead, from the folder the run started in; the temporary file's and the
// lock file's beside it. Once the drop file's folder is the current one,
// each is used by its name after the last slash.
constexpr std::size_t most_path_bytes = 4096;
char drop_path[most_path_bytes];
char temp_path[most_path_bytes];
char lock_path[most_path_bytes];
// The drop file's name as it was found, whatever the case of its letters,
// before any link was followed.
char found_name[16];
// Where the system renames no file over another, the old drop file stands
// aside under this name during the replace.
char aside_name[16];
// Where a drop file the BBS put in place during the replace cannot be put
// back, it is kept under this name, which no run removes.
char kept_name[16];

// A run waits this long for the lock: a rewrite takes milliseconds, so a
// holder still at work after it is stuck.
constexpr unsigned most_milliseconds_waiting = 10'000;
static_assert(most_milliseconds_waiting == 10'000, "the waiting text says 10 seconds");
constexpr std::string_view held_too_long = " has been held for 10 seconds";
// How long a call is tried again while another program holds the file for a
// moment (Windows lets nobody open or replace a file that is being moved, or
// is open without letting it be deleted).
constexpr unsigned most_milliseconds_refused = 2'000;
constexpr int most_links_followed = 40;
// How often an exchange that took out a file the BBS had just put in place
// is repeated to put back what the BBS put in since.
constexpr int most_put_backs = 5;

// What a run says when its temporary file is no longer its own (see
// temp_file::require_own_file_at_its_name).
constexpr char const* taken_by_another =
    "another program has removed or replaced it: a run whose lock does not reach this one's "
    "(through a FUSE view of the folder, such as bindfs) may be at work";

// The lock file, open from the run's turn to its end.
system::handle lock_file = system::no_handle;

// Whether the drop file's file system can swap two names in one step, where
// the system can: learned from the first swap it refuses.
bool file_system_swaps = can.swaps_names;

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

// Holds the stop signals for as long as it lives, or to the end of the run.
class stops_held {
public:
    stops_held() { system::hold_stops(); }
    ~stops_held()
    {
        if (!to_the_end_)
            system::release_stops();
    }
    stops_held(stops_held const&) = delete;
    stops_held& operator=(stops_held const&) = delete;

    // Once the new drop file is in place a stop signal has nothing left to
    // undo: it waits, and the run ends as rewritten.
    void to_the_end() { to_the_end_ = true; }

private:
    bool to_the_end_ = false;
};

// Most error lines say "cannot <do> <file>: <why>". Made in one place, the
// line costs a call little: the DOS program has 9 KiB for all it holds.
[[noreturn]] void stop_on(char const* doing, std::string_view const& name, char const* why)
{
    stop({doing, name}, why);
}

[[noreturn]] void fail(char const* doing, std::string_view const& name, error code)
{
    stop({doing, name}, system::reason(code));
}

[[noreturn]] void fail_to_rename(std::string_view const& from, std::string_view const& to, error code)
{
    stop({"cannot rename ", from, " to ", to}, system::reason(code));
}

char const* local_part(char const* path)
{
    char const* local = path;
    for (char const* at = path; *at != '\0'; ++at)
        if (*at == '/')
            local = at + 1;
    return local;
}

char fold_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_but_for_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, {}, fold_case, fold_case);
}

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
void set_with_extension(char (&into)[size], std::string_view dos_name, char const (&extension)[4])
{
    set(into, dos_name);
    std::memcpy(into + dos_name.size() - 3, extension, 3);
}

// `dos_name` in the drop file's folder, as the messages name it.
std::string_view beside_drop_file(char (&into)[most_path_bytes], std::string_view dos_name)
{
    std::size_t const folder = static_cast<std::size_t>(local_part(drop_path) - drop_path);
    std::size_t const size = std::min(folder + dos_name.size(), sizeof into - 1);
    std::memcpy(into, drop_path, folder);
    std::memcpy(into + folder, dos_name.data(), size - folder);
    into[size] = '\0';
    return {into, size};
}

bool same_file(file_status const& a, file_status const& b)
{
    return a.type == b.type && a.device == b.device && a.file == b.file;
}

// Removes the file at `name`: 0, or the missing code where nothing is
// there. A read-only disk refuses to remove even what is not there. A
// read-only file goes as any other: it is the old drop file aside, or the
// temporary file of a read-only one (see create_like).
error remove_file(char const* name)
{
    error code = system::remove(name);
    if constexpr (can.files_have_attributes) {
        file_status there;
        if (system::is_refused(code) && system::look_at(name, there) == 0
            && (there.attributes & system::attribute::read_only) != 0
            && system::give_attributes(name, there.attributes & ~system::attribute::read_only) == 0)
            code = system::remove(name);
    }
    if (code == 0 || system::is_missing(code))
        return code;
    file_status there;
    error const look = system::look_at(name, there);
    return system::is_missing(look) ? look : code;
}

// What a file the run makes keeps of the drop file, `from`, open as `file`
// and shown as `name`: its owner and group where the run may give them;
// where it may give only the group, that; where neither, the run's own
// stay. A run that may give any owner (root) and cannot (as where a share
// maps root to nobody) says so, and goes on: the file is made all the same.
// Then `permissions`, given after the owner, which can clear some.
[[maybe_unused]] error inherit(system::handle file, std::string_view const& name, file_status const& from, std::uint32_t permissions)
{
    if (error e = system::give_owner(file, from.owner, from.group)) {
        system::give_owner(file, static_cast<std::uint32_t>(-1), from.group);
        if (system::may_give_any_owner())
            warn({"cannot give ", name, " the owner of the drop file"}, system::reason(e));
    }
    return system::give_permissions(file, permissions);
}

// Creates `name` as the new drop file, which keeps what the door may rely on
// of the old one, `old`: the door may run as another user than the BBS, and
// finds the file as the BBS left it.
// - Its owner, group and permission bits (see inherit).
// - Its hidden, system and archive attributes, and read-only where the old
//   file steps aside rather than being renamed over (DOS, which gives a file
//   created read-only a handle that writes all the same; Windows renames no
//   file over a read-only one).
// What it cannot give, the file is removed for.
error create_like(char const* name, std::string_view const& shown, drop_file const& old, system::handle& file)
{
    using namespace system::attribute;
    file_status was;
    // The open file is the one read; DOS tells attributes by a file's name
    // alone, and nothing else runs there to put another file at it.
    if (error e = can.tells_files_apart ? system::status_of(old.handle(), was) : system::look_at(old.local_name(), was))
        return e;
    constexpr std::uint32_t kept = hidden | system_file | archive | (can.renames_over ? 0 : read_only);
    if (error e = system::create_new(name, was.attributes & kept, file))
        return e;
    if constexpr (can.files_have_owners) {
        if (error e = inherit(file, shown, was, was.permissions)) {
            system::close(std::exchange(file, system::no_handle));
            system::remove(name);
            return e;
        }
    }
    return 0;
}

// Whether the file at `name` holds `size` bytes whose hash is `hash`: 0, or
// the error of a read that failed (where no file is there, it does not). On
// a share what is read must come from the server.
error holds(char const* name, bool on_a_share, std::uint64_t size, std::uint64_t hash, bool& same)
{
    same = false;
    system::handle file = system::no_handle;
    if (error e = on_a_share ? system::open_to_read_afresh(name, true, file) : system::open_to_read(name, file); e != 0)
        return system::is_missing(e) ? 0 : e;
    // A device would never end, and a FIFO is nobody's drop file.
    file_status opened;
    if (error e = system::status_of(file, opened); e != 0 || opened.type != kind::regular) {
        system::close(file);
        return e;
    }
    content_hash there;
    there.start();
    std::uint64_t size_there = 0;
    error e = 0;
    for (std::string_view block; (e = system::read(file, block)) == 0 && !block.empty();) {
        there.add(block);
        size_there += block.size();
    }
    system::close(file);
    same = e == 0 && size_there == size && there.value() == hash;
    return e;
}

// Only a regular file with no other name is a drop file: a FIFO would hang
// the run, a device would fill the disk, and a second hard link would keep
// the old content under its other name.
[[gnu::always_inline]] inline void require_drop_file(file_status const& status, std::string_view const& name)
{
    if (status.type != kind::regular)
        stop_on("cannot open ", name, "not a regular file");
    if (status.links > 1)
        stop({"cannot rewrite ", name},
             "it has another name (a hard link), which would keep the old content; "
             "make that name a symbolic link to it instead");
}

// Where the old drop file stands aside during the replace: a run cut off
// between the two renames of one (a reset, a power cut) leaves no drop file
// but the old one, aside: it is the drop file, and goes back. Beside a drop
// file, it is nobody's left-over that a run can prove: a board that writes
// the next caller's file under another case of the name (which DOSBox on a
// Linux folder keeps apart from the one it renamed) puts the newer one
// beside it. Either may be the caller's: the run stops, and removes neither.
// Only a file: a folder of that name is nobody's drop file.
[[maybe_unused]] void settle_the_file_aside(std::string_view dos_name)
{
    file_status status;
    if (system::look_at(aside_name, status) != 0 || status.type != kind::regular)
        return;
    if (!system::is_missing(system::look_at(drop_path, status)))
        stop({"cannot rewrite ", dos_name, ": ", aside_name, " is there too"}, {});
    if (error e = system::rename(aside_name, drop_path))
        stop({"cannot rename ", aside_name, " back to ", dos_name}, system::reason(e));
}

// Where names have case, doors often find their drop file as dorinfo1.def:
// the one name in the folder that matches the DOS name but for case is the
// drop file. A folder that may be entered but not listed shows no name but
// the exact one. True when one was found.
[[maybe_unused]] bool find_by_case(std::string_view dos_name)
{
    error e = system::open_listing();
    if (system::is_refused(e))
        return false;
    if (e != 0)
        fail("cannot search the current directory for ", dos_name, e);
    // The first few, in order, for the message where there are several.
    constexpr std::size_t most_named = 4;
    char names[most_named][sizeof found_name];
    std::size_t matches = 0;
    for (std::string_view name;;) {
        if ((e = system::next_name(name)) != 0 || name.empty())
            break;
        if (!same_but_for_case(name, dos_name))
            continue;
        std::size_t at = std::min(matches, most_named);
        for (; at > 0 && name < std::string_view(names[at - 1]); --at)
            if (at < most_named)
                set(names[at], names[at - 1]);
        if (at < most_named)
            set(names[at], name);
        ++matches;
    }
    system::close_listing();
    if (e != 0)
        fail("cannot search the current directory for ", dos_name, e);
    if (matches > 1) {
        static char listed[128];
        std::size_t size = 0;
        auto const add = [&](std::string_view text) {
            std::size_t const length = std::min(text.size(), sizeof listed - size);
            std::memcpy(listed + size, text.data(), length);
            size += length;
        };
        add("several files match its name but for case: ");
        for (std::size_t i = 0; i < std::min(matches, most_named); ++i) {
            add(i == 0 ? "" : ", ");
            add(names[i]);
        }
        if (matches > most_named)
            add(" and more");
        stop({"cannot open ", dos_name}, {listed, size});
    }
    if (matches == 1) {
        set(drop_path, names[0]);
        set(found_name, names[0]);
    }
    return matches == 1;
}

// From here on every name is one of the drop file's folder: the one the
// links lead to.
void enter_its_folder()
{
    char* const local = drop_path + (local_part(drop_path) - drop_path);
    if (local == drop_path)
        return;
    char const first = *local;
    *local = '\0';
    error const e = system::enter_folder(drop_path);
    *local = first;
    if (e != 0)
        fail("cannot enter the folder of ", drop_path, e);
}

// A symbolic link at the drop file's name is followed to the file it names,
// which is then rewritten in its own folder: the link stays, and the BBS goes
// on writing the next caller where the door reads. Only a file named as the
// drop file is (in any case) may be reached, so that a link cannot make a run
// with more rights than the folder's writers rewrite some other file.
[[maybe_unused]] void follow_links(std::string_view dos_name, file_status& status)
{
    static char target[most_path_bytes];
    std::string_view const link_name = found_name;
    bool const linked = status.type == kind::link;
    for (int followed = 0; status.type == kind::link; ++followed) {
        if (followed == most_links_followed)
            stop_on("cannot follow the link ", link_name, "it leads through more than 40 links");
        std::size_t size = 0;
        if (error e = system::read_link(drop_path, target, sizeof target, size))
            fail("cannot follow the link ", link_name, e);
        std::size_t const folder =
            target[0] == '/' ? 0 : static_cast<std::size_t>(local_part(drop_path) - drop_path);
        if (folder + size >= sizeof drop_path)
            stop_on("cannot follow the link ", link_name, "the path it leads to is too long");
        std::memcpy(drop_path + folder, target, size);
        drop_path[folder + size] = '\0';
        if (error e = system::look_at(drop_path, status); system::is_missing(e))
            stop({"cannot open ", link_name, ": it links to ", drop_path, ", which does not exist"}, {});
        else if (e != 0)
            fail("cannot open ", drop_path, e);
    }
    if (!linked)
        return;
    if (!same_but_for_case(local_part(drop_path), dos_name))
        stop({"cannot follow the link ", link_name, ": it leads to ", drop_path,
              ", which is not a drop file named ", dos_name},
             {});
    enter_its_folder();
}

// What a run leaves in the lock file from just before it swaps its rewrite
// in until the swap is over: which file is its rewrite and which the drop
// file it read. A run cut off in between (killed; a power cut, as far as
// the disk kept the record), or stopped by a put-back that failed, leaves
// it, and the next run learns from it which of the files it finds is the
// BBS's. All zero where no swap is under way.
struct swap_record {
    char mark[8];
    system::boot_id boot;
    known_file rewrite;
    known_file read;
};
constexpr char record_mark[8] = {'R', 'A', 'T', 'E', 'L', 'O', 'K', '\x02'};

// The lock file lets in exactly the users who may write the drop file, `drop`
// (its permission bits): those may read and write it, and nobody else may
// open it, so that no other user can hold up the door, or fill the disk.
constexpr std::uint32_t lock_permissions(std::uint32_t drop)
{
    std::uint32_t permissions = 0;
    for (std::uint32_t const write : {0200u, 0020u, 0002u})
        if ((drop & write) != 0)
            permissions |= write | write << 1;
    return permissions;
}
static_assert(lock_permissions(0644) == 0600 && lock_permissions(0664) == 0660 && lock_permissions(0666) == 0666);

// Makes the lock file, which no run has yet: with the drop file's owner and
// group, and its permissions as above. Only a file this run has just made is
// ever given a mode; one that fails to take it goes.
error make_lock_file(char const* name, std::string_view const& shown, file_status const& drop, system::handle& file)
{
    if (error e = system::create_lock_file(name, file))
        return e;
    if constexpr (can.files_have_owners) {
        if (error e = inherit(file, shown, drop, lock_permissions(drop.permissions))) {
            system::close(std::exchange(file, system::no_handle));
            system::remove(name);
            return e;
        }
    }
    return 0;
}

// The turn: the lock on the lock file beside the drop file, which the file
// system keeps. Every run of a user who may write the drop file reaches it,
// whatever its mount, network namespace or machine (on NFS and SMB the
// server keeps it), and nobody else can open it. The lock file stays, so
// that it is the same file for every run; its lock is this run's until the
// run ends, however it ends. A file found at its name is used as it is,
// never given another mode, and only if it is a regular file with no other
// name: another name could be any file of the run's user.
[[maybe_unused]] void take_turn(std::string_view const& lock_shown, std::string_view const& drop_shown,
                                file_status const& drop)
{
    char const* const lock_name = local_part(lock_path);
    system::handle& lock = lock_file;
    // A lock file another run is making lets in its maker alone for a moment.
    patience refusals(most_milliseconds_refused);
    for (patience patience(most_milliseconds_waiting);;) {
        if (lock == system::no_handle) {
            error e = system::open_lock_file(lock_name, lock);
            bool const made = system::is_missing(e);
            if (made)
                e = make_lock_file(lock_name, lock_shown, drop, lock);
            // Another run made it a moment ago, and may still be giving it
            // its owner and mode.
            if (made ? system::is_taken(e) && patience.wait() : system::is_refused(e) && refusals.wait()) {
                lock = system::no_handle;
                continue;
            }
            if (made && e != 0)
                stop({"cannot lock ", drop_shown, ": cannot create ", lock_shown}, system::reason(e));
            if (system::is_refused(e))
                stop({"cannot lock ", drop_shown, ": cannot open ", lock_shown}, system::reason(e),
                     {"it lets in only the users who may write ", drop_shown,
                      " as its owner, group and mode say: run the door as one of them, or give ", lock_shown,
                      " the owner and group of ", drop_shown});
            if (e != 0)
                stop({"cannot lock ", drop_shown, ": cannot open ", lock_shown}, system::reason(e));
            file_status opened;
            if (error e = system::status_of(lock, opened))
                fail("cannot lock ", drop_shown, e);
            // Nothing but a lock file of this program's is written to: an
            // empty file, or one that holds a swap record and no more.
            if (opened.type != kind::regular || opened.links != 1
                || (opened.size != 0 && opened.size != sizeof(swap_record)))
                stop({"cannot lock ", drop_shown, ": ", lock_shown, " is not a lock file of this program's"}, {},
                     {"remove it while no door starts: the next run makes it anew"});
        }
        error e = system::lock(lock);
        if (e == 0) {
            // A lock file removed or replaced meanwhile holds up no run that
            // opens the name after: only the lock of the file at the name
            // is the turn.
            file_status locked;
            file_status there;
            e = system::status_of(lock, locked);
            if (e == 0 && (e = system::look_at(lock_name, there)) == 0 && same_file(locked, there))
                return;
            if (e != 0 && !system::is_missing(e))
                fail("cannot lock ", drop_shown, e);
            system::close(std::exchange(lock, system::no_handle));
        } else if (!system::is_held(e)) {
            fail("cannot lock ", drop_shown, e);
        }
        if (!patience.wait()) {
            std::string_view holder;
            if constexpr (can.tells_lock_holders) {
                if (system::lock_holder(lock, holder) != 0)
                    holder = {};
            }
            if (!holder.empty())
                stop({"cannot lock ", drop_shown, ": the lock on ", lock_shown, held_too_long, " by ", holder}, {});
            stop({"cannot lock ", drop_shown, ": the lock on ", lock_shown, held_too_long}, {});
        }
    }
}

std::string_view as_bytes(swap_record const& record)
{
    return {reinterpret_cast<char const*>(&record), sizeof record};
}

// Whether the file at `name` holds what `known` held: nothing is lost where
// it goes.
bool holds_known_content(char const* name, known_file const& known)
{
    file_status there;
    if (system::look_at(name, there) != 0 || there.type != kind::regular || there.size != known.size)
        return false;
    bool same = false;
    return holds(name, false, known.size, known.hash, same) == 0 && same;
}

// Whether the file at `name` is `known` itself, still as it was: the BBS may
// have written the same bytes into a file of its own. Not by the device's
// number, which a boot can change (disks found in another order, a btrfs
// volume's number given at its mount), as it cannot change a file's number.
bool is_known_file(char const* name, known_file const& known)
{
    file_status there;
    return system::look_at(name, there) == 0 && there.file == known.file && holds_known_content(name, known);
}

// Where the system flushes folders: the folder's names on the disk, so that
// a run that ends well has its rewrite there, whatever comes next (a power
// cut a moment later brings back no older caller).
[[maybe_unused]] void flush_the_folder(std::string_view const& drop_shown)
{
    if (error e = system::flush_folder(lock_file); e != 0 && !system::is_unsupported(e))
        fail("cannot flush the folder of ", drop_shown, e);
}

// The file at `name` on the disk, and with it (on FAT) its folder entry.
[[maybe_unused]] void flush_file_at(char const* name, std::string_view const& shown)
{
    system::handle file = system::no_handle;
    error e = system::open_to_read(name, file);
    if (e == 0) {
        e = system::flush(file);
        system::close(file);
    }
    if (e != 0)
        fail("cannot flush ", shown, e);
}

// Under the turn no other run uses the temporary file's name: whatever is
// there was left by a run that was cut off, or is the empty file of a usage
// screen. It is removed rather than opened, so that a link planted there can
// never redirect the write.
void remove_left_over(char const* name, std::string_view shown)
{
    if (error e = remove_file(name); e != 0 && !system::is_missing(e))
        fail("cannot remove the old ", shown, e);
}

// A run stopped or cut off between its swap and the end of it may have left
// the BBS's newest drop file out of its place: at the temporary file's name
// (taken out by the swap) or as the kept file (where it could not be put
// back), with the run's rewrite of an older caller's file at the drop file's
// name. The swap record tells which file is which: the BBS's goes back where
// the drop file is still that rewrite, so that the door gets the newest
// caller; where the drop file is some other file, a later one, the run stops
// and names both, and removes neither. An empty file is nobody's drop file.
[[maybe_unused]] void finish_a_cut_off_swap(drop_file& drop, std::string_view const& temp_shown)
{
    swap_record record{};
    std::size_t got = 0;
    if (error e = system::read_record(lock_file, reinterpret_cast<char*>(&record), sizeof record, got))
        fail("cannot read ", lock_path, e);
    bool const recorded = got == sizeof record && std::memcmp(record.mark, record_mark, sizeof record_mark) == 0;
    // The record holds for the boot it was written in, when the disk may
    // not have kept it, or not the last one: after a power cut or a crash,
    // the caller whose drop file it tells of is gone with it.
    bool swapping = false;
    if (recorded) {
        system::boot_id now{};
        system::this_boot(now);
        swapping = std::memcmp(record.boot, now, sizeof now) == 0;
    }
    char const* const temp_name = local_part(temp_shown.data());
    file_status there;
    bool const kept = system::look_at(kept_name, there) == 0;
    if (!kept && !swapping)
        return;
    bool const temp_unexplained = swapping && system::look_at(temp_name, there) == 0 && there.type == kind::regular
                                  && there.size != 0 && !holds_known_content(temp_name, record.rewrite)
                                  && !holds_known_content(temp_name, record.read);
    char const* from = nullptr;
    std::string_view from_shown;
    if (kept) {
        from = kept_name;
        from_shown = kept_name;
    } else if (temp_unexplained) {
        from = temp_name;
        from_shown = temp_shown;
    }
    if (from != nullptr) {
        // One file can go back; where a kept file and an unexplained one at
        // the temporary file's name are both there, the record cannot say
        // which is the BBS's.
        if (!swapping || (kept && temp_unexplained) || !is_known_file(drop.local_name(), record.rewrite))
            stop({"cannot rewrite ", drop.name(), ": ", from_shown,
                  " beside it may be the drop file the BBS wrote during an earlier run, which could not be put in "
                  "its place"},
                 {}, {"if ", from_shown, " is the caller's, rename it to ", drop.name(), "; otherwise remove it"});
        drop.close();
        if (error e = system::rename(from, drop.local_name()))
            fail_to_rename(from_shown, drop.name(), e);
        drop.open_again();
    }
    if (recorded) {
        swap_record const none{};
        if (error e = system::write_record(lock_file, as_bytes(none)))
            fail("cannot write ", lock_path, e);
    }
}

// Where a system renames no file over another (DOS, which runs one program at
// a time, so that nothing else can put a file at the name meanwhile), the old
// drop file steps aside first, and comes back if the new one cannot take its
// place.
[[maybe_unused]] void rename_with_the_old_file_aside(temp_file const& temp, char const* temp_name, drop_file const& target)
{
    if (error e = system::rename(target.local_name(), aside_name))
        fail_to_rename(target.name(), aside_name, e);
    if (error e = system::rename(temp_name, target.local_name())) {
        if (system::rename(aside_name, target.local_name()) != 0)
            stop({"cannot rename ", temp.name(), " to ", target.name()}, system::reason(e),
                 {"the old drop file is kept as ", aside_name});
        fail_to_rename(temp.name(), target.name(), e);
    }
}

// The old drop file, aside, once the new one is in place: the run has done
// its work whatever follows, and a file that stays is removed by the next run.
[[maybe_unused]] void remove_the_file_aside()
{
    if (error e = remove_file(aside_name))
        warn({"cannot remove ", aside_name}, system::reason(e));
}

}  // namespace

// What was read.

void what_was_read::begin(system::handle file, std::uint64_t clock, bool identifies, std::string_view const& name)
{
    // Looked at again now that the clock is known: a change after this look
    // shows in the times only if it falls on a later step of the clock than
    // the last change did. Where it may not (a file written moments ago, on a
    // file system that keeps whole seconds), or where the times tell nothing
    // (a share), what is read is hashed, to be compared with what is there.
    if (error e = system::status_of(file, status_))
        fail("cannot open ", name, e);
    identifies_ = identifies;
    hashing_ = !identifies_ || status_.changed >= clock;
    size_ = 0;
    hash_.start();
}

void what_was_read::add(std::string_view block)
{
    hash_.add(block);
    size_ += block.size();
}

error what_was_read::is_at(char const* name, moment when, bool& found) const
{
    found = false;
    file_status there;
    // On a share the look must reach the server: its cache may still show
    // the file this run read where the BBS has put another.
    error const e = identifies_ ? system::look_at(name, there) : system::look_afresh(name, there);
    if (e != 0)
        return system::is_missing(e) ? 0 : e;
    if (there.type != kind::regular)
        return 0;
    if (identifies_) {
        // A change to a file shows in its size or its times: a program can
        // set back the time of the last write, but not that of the last
        // change. A swap moves the change time of what it moves, so what
        // came out of one is known by what it holds.
        found = same_file(there, status_) && there.size == status_.size && there.written == status_.written
                && (when == moment::after_swap || there.changed == status_.changed);
        if (!found)
            return 0;
    }
    // On a share the numbers may belong to the name and the times come from
    // a cache, and on a coarse clock they may not have moved: only what is
    // read tells, once what is at the name can no longer change unseen; and
    // what a swap took out, whose change time no longer tells, is always
    // compared so.
    if (when == moment::before_swap || (when == moment::before_rename && !hashing_)) {
        found = true;
        return 0;
    }
    return holds(name, !identifies_, size_, hash_.value(), found);
}

// The drop file.

drop_file drop_file::open(std::string_view dos_name, std::string_view advice_when_missing)
{
    set(drop_path, dos_name);
    set(found_name, dos_name);
    set_with_extension(aside_name, dos_name, "BAK");
    set_with_extension(kept_name, dos_name, "NEW");
    if constexpr (!can.renames_over)
        settle_the_file_aside(dos_name);

    file_status status;
    error code = system::look_at(drop_path, status);
    if constexpr (can.names_have_case) {
        if (system::is_missing(code) && find_by_case(dos_name))
            code = system::look_at(drop_path, status);
    }
    if (system::is_missing(code))
        stop({"cannot open ", dos_name}, system::reason(code), {advice_when_missing});
    if (code != 0)
        fail("cannot open ", drop_path, code);
    if constexpr (can.names_have_case)
        follow_links(dos_name, status);
    require_drop_file(status, drop_path);
    return drop_file(drop_path);
}

drop_file::drop_file(std::string_view name) : name_(name) { open_again(); }

void drop_file::open_again()
{
    close();
    error code = system::open_to_read(local_name(), handle_);
    // While another run or the BBS moves a file into its place, Windows lets
    // nobody open the name: that is over in moments.
    for (patience patience(most_milliseconds_refused); system::is_busy(code) && patience.wait();)
        code = system::open_to_read(local_name(), handle_);
    if (code != 0)
        fail("cannot open ", name_, code);
    if constexpr (can.runs_at_once) {
        // On a share, what a run reads must be the file now at the name,
        // which the share's cache may not hold.
        system::file_system kind;
        if (error e = system::what_file_system(handle_, kind))
            fail("cannot open ", name_, e);
        identifies_ = kind.identifies_files;
        journals_ = kind.journals_names;
        if (!identifies_) {
            system::close(std::exchange(handle_, system::no_handle));
            if ((code = system::open_to_read_afresh(local_name(), false, handle_)) != 0)
                fail("cannot open ", name_, code);
        }
    }
    // What was opened, not what was at the name a moment before.
    file_status opened;
    if (error e = system::status_of(handle_, opened))
        fail("cannot open ", name_, e);
    require_drop_file(opened, name_);
}

void drop_file::set_clock(std::uint64_t now)
{
    if constexpr (can.runs_at_once)
        read_.begin(handle_, now, identifies_, name_);
}

std::string_view drop_file::read()
{
    std::string_view block;
    if (error e = system::read(handle_, block))
        fail("cannot read ", name_, e);
    if constexpr (can.runs_at_once)
        read_.add(block);
    return block;
}

char const* drop_file::local_name() const noexcept { return local_part(name_.data()); }

void drop_file::close()
{
    if (handle_ != system::no_handle)
        system::close(std::exchange(handle_, system::no_handle));
}

// The temporary file.

temp_file temp_file::create(std::string_view dos_name, drop_file& beside)
{
    return temp_file(beside_drop_file(temp_path, dos_name), beside);
}

temp_file::temp_file(std::string_view name, drop_file& beside) : name_(name)
{
    if constexpr (can.runs_at_once) {
        // The lock file lets in whoever may write the drop file as the run
        // found it.
        file_status drop;
        if (error e = system::status_of(beside.handle(), drop))
            fail("cannot open ", beside.name(), e);
        // Closed while this run waits: Windows replaces no file that is open,
        // and the run that has the turn may be about to replace it.
        beside.close();
        char lock_dos_name[16];
        set_with_extension(lock_dos_name, local_name(), "LCK");
        take_turn(beside_drop_file(lock_path, lock_dos_name), beside.name(), drop);
        // The run that had the turn before may have replaced the drop file.
        beside.open_again();
        if constexpr (can.swaps_names) {
            if (beside.identifies())
                finish_a_cut_off_swap(beside, name_);
        }
    }
    remove_left_over(local_name(), name_);

    {
        // No stop signal may come between the create and the registration:
        // it would leave the file behind.
        stops_held held;
        if (error e = create_like(local_name(), name_, beside, handle_))
            fail("cannot create ", name_, e);
        // Which file it is, and the file system's clock: where no other
        // program runs meanwhile (DOS), the name alone tells, and no time is
        // compared.
        if constexpr (can.keeps_change_times) {
            if (error e = system::status_of(handle_, status_)) {
                system::close(std::exchange(handle_, system::no_handle));
                remove_file(local_name());
                fail("cannot create ", name_, e);
            }
        }
        own_its_name();
    }
    beside.set_clock(status_.changed);
    if constexpr (can.runs_at_once) {
        hashing_ = !beside.check().identifies();
        hash_.start();
    }
}

void temp_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t written = 0;
        if (error e = system::write(handle_, bytes, written))
            fail("cannot write ", name_, e);
        if constexpr (can.runs_at_once)
            hash_.add(bytes.substr(0, written));
        bytes.remove_prefix(written);
        size_ += written;
    }
}

temp_file::outcome temp_file::replace(drop_file& target)
{
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the drop file renamed into place but empty.
    if (error e = system::flush(handle_))
        fail("cannot flush ", name_, e);
    // Closed before its name moves: Windows moves no open file, and DOS
    // renames none. Where the close is the first to report a failed write,
    // the file at its name is still this one, and the error stop removes it.
    if (error e = system::close(std::exchange(handle_, system::no_handle)))
        fail("cannot close ", name_, e);
    // A replace once begun is finished: a stop signal now waits for it.
    stops_held held;
    // Nor is the drop file open while names move: Windows replaces no file
    // that is open, SMB renames nothing over one, and NFS would first move
    // it aside (as .nfsXXXX), leaving the name without a file for a moment.
    // No check needs it open.
    target.close();
    outcome done = outcome::done;
    if constexpr (!can.renames_over) {
        rename_with_the_old_file_aside(*this, local_name(), target);
        disown_its_name();
        // The new drop file's entry on the disk before the old one's clusters
        // are freed, and the freeing after it.
        system::flush_folder(system::no_handle);
        remove_the_file_aside();
        system::flush_folder(system::no_handle);
    } else {
        // Shares swap no names (NFS and SMB refuse; a FUSE view may pass it
        // on to where it means something else).
        done = file_system_swaps && target.identifies() ? swap_and_check(target) : check_and_rename(target);
    }
    if (done == outcome::done) {
        held.to_the_end();
        // The swap is over: nothing is left for a next run to finish.
        if constexpr (can.swaps_names) {
            swap_record const none{};
            if (target.identifies()) {
                if (error e = system::write_record(lock_file, as_bytes(none)))
                    warn({"cannot write ", lock_path}, system::reason(e));
            }
        }
    }
    return done;
}

// The file at the drop file's name must still be the one read: the BBS may
// have put the next caller's there meanwhile, or written it in place. Where
// the file system can swap two names in one step, what the swap took out is
// checked after it, so that no rename by the BBS can land between the check
// and the replace.
temp_file::outcome temp_file::swap_and_check(drop_file& target)
{
    if (!ready_to_replace(target, what_was_read::moment::before_swap))
        return start_again(target);
    write_swap_record(target);
    error const e = system::exchange(local_name(), target.local_name());
    if (system::is_unsupported(e)) {
        // Checked in full before the rename instead.
        file_system_swaps = false;
        return check_and_rename(target);
    }
    if (e != 0)
        fail_to_rename(name_, target.name(), e);
    return after_exchange(target);
}

// Where the file system cannot swap, the check comes just before the rename:
// a BBS rename landing in the moment between them is overwritten by the
// rewrite of the file before it. While a reader holds the drop file without
// letting it be deleted, Windows refuses the rename; a reader is done in
// moments, so the rename is tried again a while, after the check each time.
temp_file::outcome temp_file::check_and_rename(drop_file& target)
{
    // On FAT the old drop file is held open across the rename, so that its
    // clusters stay taken until the new one's entry is on the disk.
    system::handle old = system::no_handle;
    for (patience patience(most_milliseconds_refused);;) {
        if (!ready_to_replace(target, what_was_read::moment::before_rename)) {
            if (old != system::no_handle)
                system::close(old);
            return start_again(target);
        }
        if constexpr (can.flushes_folders) {
            if (!target.journals() && old == system::no_handle)
                system::open_to_read(target.local_name(), old);
        }
        error const e = system::rename(local_name(), target.local_name());
        if (e == 0)
            break;
        if (!system::is_busy(e) || !patience.wait())
            fail_to_rename(name_, target.name(), e);
    }
    disown_its_name();
    if constexpr (can.flushes_folders) {
        if (old != system::no_handle) {
            flush_file_at(target.local_name(), target.name());
            flush_the_folder(target.name());
            system::close(old);
        }
        flush_the_folder(target.name());
    }
    return outcome::done;
}

// Whether the file read is still at the drop file's name, as `when` asks;
// where it is, this run's own file must be at its own name.
bool temp_file::ready_to_replace(drop_file const& target, what_was_read::moment when)
{
    bool found = false;
    if (error e = target.check().is_at(target.local_name(), when, found))
        fail("cannot look at ", target.name(), e);
    if (found)
        require_own_file_at_its_name(target);
    return found;
}

// Another run reaches this run's temporary file only where its lock does not
// reach this run's: through a FUSE view of the folder (bindfs passes no
// lock) beside the folder itself. Then this run's file may have been taken
// for a left-over and another put at its name, which must not be renamed
// into place as this run's rewrite. On a share, where the numbers belong to
// the name, what it holds tells.
void temp_file::require_own_file_at_its_name(drop_file const& target)
{
    file_status there;
    error e = system::look_at(local_name(), there);
    bool own = e == 0 && there.size == size_ && (!target.check().identifies() || same_file(there, status_));
    if (own && hashing_)
        e = holds(local_name(), true, size_, hash_.value(), own);
    if (own)
        return;
    // What is there is not this run's to remove.
    disown_its_name();
    if (e != 0 && !system::is_missing(e))
        fail("cannot look at ", name_, e);
    stop_on("cannot rename ", name_, taken_by_another);
}

// In the lock file before the swap: a run stopped after it (killed, or
// unable to swap back) leaves the record that tells the next run which file
// is which. It is not flushed: the caller whose drop file it would save
// across a power cut is gone with the power, and the next one's is the
// BBS's new file, while a flush would cost every run a wait on the disk.
void temp_file::write_swap_record(drop_file const& target)
{
    if constexpr (can.swaps_names) {
        swap_record record{};
        std::memcpy(record.mark, record_mark, sizeof record_mark);
        system::this_boot(record.boot);
        record.rewrite = {status_.file, size_, hash_.value()};
        record.read = target.check().known();
        if (error e = system::write_record(lock_file, as_bytes(record)))
            fail("cannot write ", lock_path, e);
    }
}

temp_file::outcome temp_file::after_exchange(drop_file& target)
{
    // This file stands at the drop file's name now, and what was there at
    // this one's: nothing for the error stop to remove.
    disown_its_name();
    bool found = false;
    if (error e = target.check().is_at(local_name(), what_was_read::moment::after_swap, found)) {
        // What came out cannot be told from the file read: it goes back, and
        // the drop file stays as the run found it.
        if (error again = system::exchange(local_name(), target.local_name()))
            stop({"cannot put back ", target.name(), " after the swap; it is kept as ", name_}, system::reason(again));
        own_its_name();
        fail("cannot look at ", name_, e);
    }
    if (found) {
        if constexpr (can.flushes_folders) {
            // FAT frees a removed file's clusters in its table at once, and
            // writes each folder entry only when that entry's file is written
            // out: the old drop file goes once both entries are on the disk,
            // so that the drop file's can never be left on freed clusters.
            if (!target.journals()) {
                flush_file_at(target.local_name(), target.name());
                flush_file_at(local_name(), name_);
                flush_the_folder(target.name());
            }
        }
        // The old drop file, known by what was read. Should it stay, the next
        // run removes it.
        if (error e = remove_file(local_name()))
            warn({"cannot remove ", name_, ", the old drop file"}, system::reason(e));
        if constexpr (can.flushes_folders)
            flush_the_folder(target.name());
        return outcome::done;
    }
    // The BBS put the next caller's drop file in place just before the swap:
    // it goes back, and that one is rewritten.
    file_status out;
    if (error e = system::look_at(local_name(), out))
        keep_the_bbs_file(target, e);
    if (!put_back(target, out))
        stop_on("cannot rewrite ", target.name(), "the BBS put new drop files in its place during the replace");
    return start_again(target);
}

bool temp_file::put_back(drop_file& target, file_status out)
{
    // Each exchange puts back what the one before took out, and takes out
    // what the one before put in: unless the BBS has put a newer file at the
    // drop file's name meanwhile, which then goes back in turn, newest last.
    file_status in = status_;
    for (int round = 0; round < most_put_backs; ++round) {
        if (error e = system::exchange(local_name(), target.local_name()))
            keep_the_bbs_file(target, e);
        file_status now;
        if (error e = system::look_at(local_name(), now))
            fail("cannot look at ", name_, e);
        if (same_file(now, in))
            return same_file(now, status_);
        in = out;
        out = now;
    }
    return false;
}

// A drop file the BBS put in place during the replace, which cannot be put
// back, is the next caller's: it is kept where no run takes it for a
// left-over, and the line says where.
void temp_file::keep_the_bbs_file(drop_file const& target, error why)
{
    if (system::rename_to_free(local_name(), kept_name) == 0)
        stop({"cannot put back ", target.name(), " as the BBS wrote it during the rewrite; it is kept as ", kept_name},
             system::reason(why));
    stop({"cannot put back ", target.name(), " as the BBS wrote it during the rewrite; it is kept as ", name_},
         system::reason(why));
}

temp_file::outcome temp_file::start_again(drop_file& target)
{
    // This run's file again, for the error stop, which removes it only if it
    // is still at its name.
    own_its_name();
    error e = system::open_to_write(local_name(), handle_);
    file_status now;
    // This file must be the one at its name before it is written again.
    if (e == 0 && (e = system::status_of(handle_, now)) == 0 && !same_file(now, status_)) {
        disown_its_name();
        stop_on("cannot rewrite ", target.name(), "the BBS put new drop files in its place during the replace");
    }
    if (e == 0)
        e = system::empty(handle_);
    if (e == 0)
        e = system::status_of(handle_, status_);
    if (e != 0)
        fail("cannot empty ", name_, e);
    size_ = 0;
    hash_.start();
    target.open_again();
    target.set_clock(status_.changed);
    return outcome::start_again;
}

char const* temp_file::local_name() const noexcept { return local_part(name_.data()); }

temp_file* volatile temp_file::pending_ = nullptr;

void temp_file::discard_pending() noexcept
{
    temp_file* const file = pending_;
    disown_its_name();
    if (file != nullptr)
        file->discard();
}

void temp_file::discard() noexcept
{
    if (handle_ != system::no_handle)
        system::close(std::exchange(handle_, system::no_handle));
    // Only this run's own file goes: the name is trusted once the file there
    // is known to be it (on DOS, which runs one program at a time, it is).
    if constexpr (can.tells_files_apart) {
        file_status there;
        if (system::look_at(local_name(), there) != 0 || !same_file(there, status_))
            return;
    }
    remove_file(local_name());
}

}  // namespace runtime
