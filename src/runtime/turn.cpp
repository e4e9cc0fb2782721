// The turn, which runs that would use the same temporary file take one at
// a time. Where runs happen at once (not DOS).
#include "runtime/files.hpp"

#include <utility>

namespace runtime::files {

namespace {

// A run waits this long for the lock: a rewrite takes milliseconds, so a
// holder still at work after it is stuck.
constexpr unsigned most_milliseconds_waiting = 10'000;
static_assert(most_milliseconds_waiting == 10'000, "the waiting text says 10 seconds");
constexpr std::string_view held_too_long = " has been held for 10 seconds";

// Whether the lock file `lock`, of `size` bytes, holds what a lock file of
// this program's holds: nothing, or (where names swap) a record with its
// mark. Any other file at its name is someone else's, and its bytes stay as
// they are.
bool holds_a_lock_files_bytes(system::handle lock, std::uint64_t size)
{
    if constexpr (can.swaps_names)
        return size == 0 || holds_a_swap_record(lock, size);
    return size == 0;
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
        if (error e = inherit(file, shown, drop, lock_permissions(drop.permissions)))
            return unmade(name, file, e);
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
                if constexpr (can.swaps_names)
                    in_doubt = the_lock_file_tells_of_a_swap_under_way();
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

}  // namespace

turn_found the_turn;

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
    the_turn.in_doubt = lock_the_lock_file(lock_shown, drop.name(), drop_status, !drop.identifies());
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
            the_turn.lock_fits = !drop.identifies() || lets_in_the_drop_files_writers(lock, now);
            // Made anew under the turn, once, as the first run makes it: the
            // file at the name goes, and the new one's lock is taken (or,
            // where a run that came meanwhile made it, waited for) before
            // the old one's is let go. A record the old one held of a swap
            // under way is one others could have written. One that still
            // does not fit (a share that maps the run's user to another), or
            // that cannot go (a sticky folder, a file of another user's), is
            // used as it is.
            if (the_turn.lock_fits || made_anew || system::remove(local_part(lock_path)) != 0)
                return;
            if constexpr (can.swaps_names)
                the_turn.in_doubt = the_turn.in_doubt || the_lock_file_tells_of_a_swap_under_way();
            system::handle const old = std::exchange(lock_file, system::no_handle);
            the_turn.in_doubt = lock_the_lock_file(lock_shown, drop.name(), now, false) || the_turn.in_doubt;
            system::close(old);
        }
    }
}

}  // namespace runtime::files
