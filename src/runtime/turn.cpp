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

}  // namespace

// The turn: the lock on the lock file beside the drop file, which the file
// system keeps. Every run of a user who may write the drop file reaches it,
// whatever its mount, network namespace or machine (on NFS and SMB the
// server keeps it), and nobody else can open it. The lock file stays, so
// that it is the same file for every run; its lock is this run's until the
// run ends, however it ends. A file found at its name is used as it is,
// never given another mode, and only if it is a regular file with no other
// name: another name could be any file of the run's user.
void take_turn(std::string_view const& lock_shown, std::string_view const& drop_shown,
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
            if (e == 0 && (e = system::look_at(lock_name, there)) == 0 && locked.id == there.id)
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

// A run stopped or cut off between its swap and the end of it may have left
// the BBS's newest drop file out of its place: at the temporary file's name
// (taken out by the swap) or as the kept file (where it could not be put
// back), with the run's rewrite of an older caller's file at the drop file's
// name. The swap record tells which file is which: the BBS's goes back where
// the drop file is still that rewrite, so that the door gets the newest
// caller; where the drop file is some other file, a later one, the run stops
// and names both, and removes neither. An empty file is nobody's drop file.
void finish_a_cut_off_swap(drop_file& drop, std::string_view const& temp_shown)
{
    if constexpr (can.swaps_names) {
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
                                      && there.size != 0 && !holds_known_content(temp_name, there, record.rewrite)
                                      && !holds_known_content(temp_name, there, record.read);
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
        swap_record const none{};
        if (error e = system::write_record(lock_file, as_bytes(none)))
            warn({"cannot write ", lock_path}, system::reason(e));
    }
}

}  // namespace runtime::files
