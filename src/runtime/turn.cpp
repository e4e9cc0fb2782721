// The turn, which runs that would use the same temporary file take one at
// a time, and the record that tells a next run what a swap cut off left
// where. Where runs happen at once (not DOS).
#include "runtime/files.hpp"

#include <utility>

namespace runtime::files {

namespace {

// A run waits this long for the lock: a rewrite takes milliseconds, so a
// holder still at work after it is stuck.
constexpr unsigned most_milliseconds_waiting = 10'000;
static_assert(most_milliseconds_waiting == 10'000, "the waiting text says 10 seconds");
constexpr std::string_view held_too_long = " has been held for 10 seconds";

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

std::string_view as_bytes(swap_record const& record)
{
    return {reinterpret_cast<char const*>(&record), sizeof record};
}

// A record cleared once its swap is over keeps its mark: the lock file holds
// nothing but a record of this program's, so that no other file taken for
// one is written to.
constexpr swap_record cleared_record()
{
    swap_record record{};
    std::ranges::copy(record_mark, record.mark);
    return record;
}

// Whether the lock file `lock`, of `size` bytes, holds what a lock file of
// this program's holds: nothing, or (where names swap) a record with its
// mark. Any other file at its name is someone else's, and its bytes stay as
// they are.
bool holds_a_lock_files_bytes(system::handle lock, std::uint64_t size)
{
    if (size == 0)
        return true;
    if constexpr (can.swaps_names) {
        swap_record record{};
        std::size_t got = 0;
        return size == sizeof record
               && system::read_record(lock, reinterpret_cast<char*>(&record), sizeof record, got) == 0
               && got == sizeof record && std::memcmp(record.mark, record_mark, sizeof record_mark) == 0;
    }
    return false;
}

// The record in the lock file, or a cleared one where it holds none.
swap_record record_in_the_lock_file()
{
    swap_record record = cleared_record();
    std::size_t got = 0;
    if (error e = system::read_record(lock_file, reinterpret_cast<char*>(&record), sizeof record, got))
        fail("cannot read ", lock_path, e);
    if (got != sizeof record)
        record = cleared_record();
    return record;
}

// Whether `record` tells of a swap under way in this boot: one a run cut
// off may have left unfinished. Before it, or after a power cut or a
// crash, the disk may not have kept the record, or not the last one, and
// the caller whose drop file it tells of is gone with the boot.
bool tells_of_a_swap_under_way(swap_record const& record)
{
    if (record.rewrite.size == 0)
        return false;
    system::boot_id now{};
    system::this_boot(now);
    return std::memcmp(record.boot, now, sizeof now) == 0;
}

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

// Whether the lock file, as a look at it found it (`lock`), lets in exactly
// the users who may write the drop file as it is now (`drop`): a regular
// file with no other name, of the drop file's owner or this run's user (so
// that nobody else may give it another mode), with the permissions above,
// and the drop file's group where those let in a group. One that lets in
// anyone else lets them hold up the door and write its record; one that
// keeps out a writer holds up that writer's door.
bool lets_in_the_drop_files_writers(file_status const& lock, file_status const& drop)
{
    if (lock.type != kind::regular || lock.links != 1)
        return false;
    if constexpr (can.files_have_owners) {
        std::uint32_t const wanted = lock_permissions(drop.permissions);
        return (lock.owner == drop.owner || lock.owner == system::this_user()) && lock.permissions == wanted
               && ((wanted & 0070) == 0 || lock.group == drop.group);
    }
    return true;
}

// Whether the file at `name`, as a look at it found it (`there`), holds what
// `known` held: nothing is lost where it goes.
bool holds_known_content(char const* name, file_status const& there, known_file const& known)
{
    if (there.type != kind::regular || there.size != known.size)
        return false;
    bool same = false;
    return holds(name, false, known, same) == 0 && same;
}

// Whether the file at `name` is `known` itself, still as it was: the BBS may
// have written the same bytes into a file of its own. Not by the device's
// number, which a boot can change (disks found in another order, a btrfs
// volume's number given at its mount), as it cannot change a file's number.
bool is_known_file(char const* name, known_file const& known)
{
    file_status there;
    return system::look_at(name, there) == 0 && there.id.file == known.file && holds_known_content(name, there, known);
}

// The turn: the lock on the lock file beside the drop file, which the file
// system keeps. Every run of a user who may write the drop file reaches it,
// whatever its mount, network namespace or machine (on NFS and SMB the
// server keeps it), and nobody else can open it. The lock file stays, so
// that it is the same file for every run; its lock is this run's until the
// run ends, however it ends. A file found at its name is opened as it is
// (no link followed, no wait on a FIFO), never given another mode, and used
// only if it holds a lock file's bytes. One that lets in others than the
// drop file's writers is made anew: under the turn (take_the_turn), or
// where one of them may hold it for ever, once the wait for it is over.
// True where a lock file that let in others, made anew after the wait for
// it, told of a swap under way that they could have recorded. (On a share,
// whose server decides who may open a file, none is made anew.)
bool lock_the_lock_file(std::string_view const& lock_shown, std::string_view const& drop_shown, file_status const& drop,
                        bool on_a_share)
{
    char const* const lock_name = local_part(lock_path);
    system::handle& lock = lock_file;
    bool in_doubt = false;
    bool made_anew = false;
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
            // Nothing but a lock file of this program's is written to. Where
            // no lock file is ever made anew, a second name could be any
            // file of the run's user.
            if (opened.type != kind::regular || !holds_a_lock_files_bytes(lock, opened.size)
                || (!can.files_have_owners && opened.links != 1))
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
            if (e == 0 && (e = system::look_at(lock_name, there)) == 0 && locked.id == there.id)
                return in_doubt;
            if (e != 0 && !system::is_missing(e))
                fail("cannot lock ", drop_shown, e);
            system::close(std::exchange(lock, system::no_handle));
        } else if (!system::is_held(e)) {
            fail("cannot lock ", drop_shown, e);
        }
        if (patience.wait())
            continue;
        // Held all this while, through a lock file that lets in others than
        // the drop file's writers: by one of them, perhaps for ever. It goes
        // from its name, and a new one is made, once; a record it held of a
        // swap under way is one they could have written, and tells nothing.
        if constexpr (can.files_have_owners) {
            file_status held;
            file_status there;
            if (!made_anew && !on_a_share && system::status_of(lock, held) == 0
                && !lets_in_the_drop_files_writers(held, drop)
                && system::look_at(lock_name, there) == 0 && there.id == held.id && system::remove(lock_name) == 0) {
                in_doubt = tells_of_a_swap_under_way(record_in_the_lock_file());
                system::close(std::exchange(lock, system::no_handle));
                made_anew = true;
                patience = files::patience(most_milliseconds_waiting);
                warn({"the lock on ", lock_shown, held_too_long, ", and it let in users who may not write ",
                      drop_shown},
                     "it is made anew");
                continue;
            }
        }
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

// What a run can tell of a swap that a run cut off may have left
// unfinished: that there is none; which file is which, by a record in a
// lock file that only the drop file's writers could write; or, where others
// could have written the record, that there may be one, which nothing tells
// more of.
enum class swap_told { none, by_the_record, in_doubt };

// A run stopped or cut off between its swap and the end of it may have left
// the BBS's newest drop file out of its place: at the temporary file's name
// (taken out by the swap) or as the kept file (where it could not be put
// back), with the run's rewrite of an older caller's file at the drop file's
// name. The swap record tells which file is which: the BBS's goes back where
// the drop file is still that rewrite, so that the door gets the newest
// caller; where the drop file is some other file, a later one, or where no
// record can tell, the run stops and names both, and removes neither. An
// empty file is nobody's drop file.
void put_back_what_a_cut_off_swap_left(drop_file& drop, std::string_view const& temp_shown, swap_record const& record,
                                       swap_told told)
{
    char const* const temp_name = local_part(temp_shown.data());
    file_status there;
    bool const kept = system::look_at(kept_name.data(), there) == 0;
    if (!kept && told == swap_told::none)
        return;
    bool const temp_unexplained =
        told != swap_told::none && system::look_at(temp_name, there) == 0 && there.type == kind::regular
        && there.size != 0
        && (told == swap_told::in_doubt
            || (!holds_known_content(temp_name, there, record.rewrite)
                && !holds_known_content(temp_name, there, record.read)));
    char const* from = nullptr;
    std::string_view from_shown;
    if (kept) {
        from = kept_name.data();
        from_shown = kept_name;
    } else if (temp_unexplained) {
        from = temp_name;
        from_shown = temp_shown;
    }
    if (from == nullptr)
        return;
    // One file can go back; where a kept file and an unexplained one at the
    // temporary file's name are both there, the record cannot say which is
    // the BBS's.
    if (told != swap_told::by_the_record || (kept && temp_unexplained)
        || !is_known_file(drop.local_name(), record.rewrite))
        stop({"cannot rewrite ", drop.name(), ": ", from_shown,
              " beside it may be the drop file the BBS wrote during an earlier run, which could not be put in its "
              "place"},
             {}, {"if ", from_shown, " is the caller's, rename it to ", drop.name(), "; otherwise remove it"});
    drop.close();
    if (error e = system::rename(from, drop.local_name()))
        fail_to_rename(from_shown, drop.name(), e);
    drop.open_again();
}

}  // namespace

namespace {

// Whether the lock file, a record in which could have been written by
// others than the drop file's writers, leaves in doubt what a swap cut off
// left; and whether it lets in exactly those writers, as the turn found it.
bool turn_in_doubt = false;
bool lock_fits = true;

}  // namespace

void take_the_turn(drop_file& drop, std::string_view const& temp_dos_name)
{
    char lock_dos_name[16];
    set_with_extension(lock_dos_name, temp_dos_name, "LCK");
    std::string_view const lock_shown = beside_drop_file(lock_path, lock_dos_name);
    // The lock file lets in whoever may write the drop file as the run
    // found it.
    file_status drop_status;
    if (error e = system::status_of(drop.handle(), drop_status))
        fail("cannot open ", drop.name(), e);
    // Closed while this run waits: Windows replaces no file that is open,
    // and the run that has the turn may be about to replace it.
    drop.close();
    turn_in_doubt = lock_the_lock_file(lock_shown, drop.name(), drop_status, !drop.identifies());
    // The run that had the turn before may have replaced the drop file.
    drop.open_again();
    if constexpr (can.files_have_owners) {
        for (bool made_anew = false;; made_anew = true) {
            file_status now;
            file_status lock;
            if (error e = system::status_of(drop.handle(), now))
                fail("cannot open ", drop.name(), e);
            if (error e = system::status_of(lock_file, lock))
                fail("cannot lock ", drop.name(), e);
            // On a share the server decides who may open the lock file,
            // whatever owner and mode its client shows (SMB's are the
            // mount's own): there it is used as it is.
            lock_fits = !drop.identifies() || lets_in_the_drop_files_writers(lock, now);
            // Made anew under the turn, once, as the first run makes it: the
            // file at the name goes, and the new one's lock is taken (or,
            // where a run that came meanwhile made it, waited for) before
            // the old one's is let go. A record the old one held of a swap
            // under way is one others could have written. One that still
            // does not fit (a share that maps the run's user to another), or
            // that cannot go (a sticky folder, a file of another user's), is
            // used as it is.
            if (lock_fits || made_anew || system::remove(local_part(lock_path)) != 0)
                return;
            if constexpr (can.swaps_names)
                turn_in_doubt = turn_in_doubt || tells_of_a_swap_under_way(record_in_the_lock_file());
            system::handle const old = std::exchange(lock_file, system::no_handle);
            turn_in_doubt = lock_the_lock_file(lock_shown, drop.name(), now, false) || turn_in_doubt;
            system::close(old);
        }
    }
}

void finish_a_cut_off_swap(drop_file& drop, std::string_view const& temp_shown)
{
    // Shares swap no names: there no run leaves a record.
    if constexpr (can.swaps_names) {
        if (!drop.identifies())
            return;
        swap_record const record = record_in_the_lock_file();
        bool const under_way = tells_of_a_swap_under_way(record);
        put_back_what_a_cut_off_swap_left(drop, temp_shown, record,
                                          turn_in_doubt || (under_way && !lock_fits) ? swap_told::in_doubt
                                          : under_way                                ? swap_told::by_the_record
                                                                                     : swap_told::none);
        if (lock_fits && record.rewrite.size != 0)
            clear_the_record();
    }
}

// In the lock file before the swap: a run stopped after it (killed, or
// unable to swap back) leaves the record that tells the next run which file
// is which. It is not flushed: the caller whose drop file it would save
// across a power cut is gone with the power, and the next one's is the
// BBS's new file, while a flush would cost every run a wait on the disk.
void record_the_swap(known_file const& rewrite, known_file const& read)
{
    if constexpr (can.swaps_names) {
        swap_record record{};
        std::memcpy(record.mark, record_mark, sizeof record_mark);
        system::this_boot(record.boot);
        record.rewrite = rewrite;
        record.read = read;
        if (error e = system::write_record(lock_file, as_bytes(record)))
            fail("cannot write ", lock_path, e);
    }
}

// The swap is over: nothing is left for a next run to finish.
void clear_the_record()
{
    if constexpr (can.swaps_names) {
        if (error e = system::write_record(lock_file, as_bytes(cleared_record())))
            warn({"cannot write ", lock_path}, system::reason(e));
    }
}

}  // namespace runtime::files
