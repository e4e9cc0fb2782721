// The temporary file, and the one way it takes the drop file's place, the
// same on every system: when a name may be removed or replaced, what is
// checked before and after the replace, the swaps back and the restarts.
#include "runtime/files.hpp"

#include "runtime/content_hash.hpp"

#include <utility>

namespace runtime {

using namespace files;

namespace {

// How often an exchange that took out a file the BBS had just put in place
// is repeated to put back what the BBS put in since.
constexpr int most_put_backs = 5;

// What a run says when the BBS put new drop files in place during each swap.
constexpr char const* replaced_during_the_replace = "the BBS put new drop files in its place during the replace";

// What a run says when its temporary file is no longer its own (see
// temp_file::require_own_file_at_its_name).
constexpr char const* taken_by_another =
    "another program has removed or replaced it: a run whose lock does not reach this one's "
    "(through a FUSE view of the folder, such as bindfs) may be at work";

// Whether the drop file's file system can swap two names in one step, where
// the system can: learned from the first swap it refuses.
bool file_system_swaps = can.swaps_names;

// What a swap puts at the drop file's name, from the temporary file's, and
// what it is to take out of it (see temp_file::put_in_place).
struct swap {
    file_status in;
    file_status out;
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

// Where the system flushes folders: the folder's names on the disk, so that
// a run that ends well has its rewrite there, whatever comes next (a power
// cut a moment later brings back no older caller). The last of a replace's
// steps: it is done, or stopped with the rewrite in place.
[[maybe_unused]] ending flush_the_folder(std::string_view const& drop_shown)
{
    error e = system::flush_folder();
    // A folder that may not be read is flushed with its whole file system,
    // through the lock file open in it.
    if (system::is_refused(e))
        e = system::flush_file_system(lock_file);
    // A file system that keeps no folder to flush (some FUSE ones) says so.
    if (e != 0 && !system::is_unsupported(e))
        return ending::fail_in_place("cannot flush the folder of ", drop_shown, e);
    return ending::done();
}

// The new drop file on the disk, and with it (on FAT) its folder entry.
[[maybe_unused]] ending flush_the_drop_file(drop_file const& target)
{
    system::handle file = system::no_handle;
    error e = system::open_to_read(target.local_name(), file);
    if (e == 0) {
        e = system::flush(file);
        system::close(file);
    }
    if (e != 0)
        return ending::fail_in_place("cannot flush ", target.name(), e);
    return ending::going_on();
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

// The old drop file, aside, once the new one is in place: the run has done
// its work whatever follows, and a file that stays is removed by the next run.
[[maybe_unused]] void remove_the_file_aside()
{
    if (error e = remove_file(aside_name.data()))
        warn({"cannot remove ", aside_name}, system::reason(e));
}

}  // namespace

// A step's stop becomes the run's. What fails once the new drop file is in
// place leaves the rewrite there, but the disk has not said that it keeps
// it: the run ends with status 1, and says so.
void ending::stop_if_stopped(std::string_view const& drop_shown) const
{
    if (is_ != how::stopped && is_ != how::stopped_in_place)
        return;
    std::string_view const why = why_ != nullptr ? std::string_view(why_) : system::reason(code_);
    if (is_ == how::stopped_in_place)
        runtime::stop({said_.doing, said_.name}, why, {drop_shown, " holds the rewrite, but a power cut may undo it"});
    runtime::stop({said_.doing, said_.name, said_.more, said_.last}, why);
}

// The run's turn, and what a run cut off before it left.

void take_turn(drop_file& drop, std::string_view temp_dos_name)
{
    if constexpr (can.runs_at_once)
        take_the_turn(drop, temp_dos_name);
}

// The temporary file.

void temp_file::finish_a_cut_off_swap(drop_file& drop, std::string_view dos_name)
{
    if constexpr (can.swaps_names)
        put_back_what_a_cut_off_swap_left(drop, beside_drop_file(temp_path, dos_name));
}

temp_file temp_file::create(std::string_view dos_name, drop_file& beside)
{
    return temp_file(beside_drop_file(temp_path, dos_name), beside);
}

temp_file::temp_file(std::string_view name, drop_file& beside) : name_(name)
{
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
            if (error e = system::status_of(handle_, status_))
                fail("cannot create ", name_, unmade(local_name(), handle_, e));
        }
        the_one_ = this;
        now_holds(at_its_name::ours_open);
    }
    beside.begin_the_check(status_.changed);
    if constexpr (can.runs_at_once)
        written_.start();
}

void temp_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t written = 0;
        if (error e = system::write(handle_, bytes, written))
            fail("cannot write ", name_, e);
        if constexpr (can.runs_at_once)
            written_.add(bytes.substr(0, written));
        bytes.remove_prefix(written);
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
    now_holds(at_its_name::ours_closed);
    // A replace once begun is finished: a stop signal now waits for it.
    stops_held held;
    // Nor is the drop file open while names move: Windows replaces no file
    // that is open, SMB renames nothing over one, and NFS would first move
    // it aside (as .nfsXXXX), leaving the name without a file for a moment.
    // No check needs it open.
    target.close();
    if constexpr (!can.renames_over) {
        put_in_place_with_the_old_file_aside(target);
        now_holds(at_its_name::nothing);
        // The new drop file's entry on the disk before the old one's clusters
        // are freed, and the freeing after it.
        system::flush_folder();
        remove_the_file_aside();
        system::flush_folder();
    } else {
        // The one place where the way a replace ended becomes the run's.
        ending const end = put_in_place(target);
        end.stop_if_stopped(target.name());
        if (end.is() == ending::how::start_again)
            return outcome::start_again;
    }
    held.to_the_end();
    if constexpr (can.swaps_names) {
        if (target.identifies())
            clear_the_record();
    }
    return outcome::done;
}

// Where a system renames no file over another (DOS, which runs one program at
// a time, so that nothing else can put a file at the name meanwhile), the old
// drop file steps aside first, and comes back if the new one cannot take its
// place.
void temp_file::put_in_place_with_the_old_file_aside(drop_file const& target)
{
    if (error e = system::rename(target.local_name(), aside_name.data()))
        fail_to_rename(target.name(), aside_name, e);
    if (error e = system::rename(local_name(), target.local_name())) {
        if (system::rename(aside_name.data(), target.local_name()) != 0)
            stop({"cannot rename ", name_, " to ", target.name()}, system::reason(e),
                 {"the old drop file is kept as ", aside_name});
        fail_to_rename(name_, target.name(), e);
    }
}

// The file at the drop file's name must still be the one read: the BBS may
// have put the next caller's there meanwhile, or written it in place. Where
// the file system can swap two names in one step, what the swap took out is
// checked after it, so that no rename by the BBS can land between the check
// and the replace; elsewhere the check comes just before the rename.
//
// The replace is one machine over what stands at the two names, its steps
// named in `step`. Each swap puts the file at this file's name, `in`, at the
// drop file's, and is to take out the file there, `out`: the first puts in
// this run's rewrite and takes out the file read. Where a swap takes out
// another file, the BBS put that one in place meanwhile: the next swap puts
// it back, and is to take out what this one put in. The swaps are settled by
// the first that takes out what it was to: the file read (the rewrite is in
// place, and the run is done), this run's rewrite (the BBS's newest file is
// in place, and is read and rewritten), or a file of the BBS's that a newer
// one followed (which the run leaves at this file's name, and stops). A swap
// back that fails keeps the BBS's file. Where a file system refuses the
// first swap, the check and the rename take its place. Each step goes on to
// the next or ends the replace: done, started again, or stopped, which
// replace() alone makes into the run's stop.
ending temp_file::put_in_place(drop_file& target)
{
    // Shares swap no names (NFS and SMB refuse; a FUSE view may pass it on
    // to where it means something else). Nor does FAT, where it can: each of
    // a swap's two folder entries reaches the disk with its own file, and a
    // power cut between the two leaves both on one file's clusters, which a
    // disk check then cuts from one of them.
    step at = can.swaps_names && file_system_swaps && target.identifies() && target.journals()
                  ? step::check_before_swap
                  : step::check_before_rename;
    swap next{.in = status_, .out = {}};
    int put_backs = 0;
    // On FAT the old drop file is held open across the rename, so that its
    // clusters stay taken until the new one's entry is on the disk.
    system::handle old = system::no_handle;
    // While a reader holds the drop file without letting it be deleted,
    // Windows refuses the rename; a reader is done in moments, so the rename
    // is tried again a while, after the check each time.
    patience refused(most_milliseconds_refused);
    for (;;) {
        require_its_state(at);
        // The steps of the swaps, built only where names swap.
        switch (at) {
        case step::check_before_swap:
            if constexpr (can.swaps_names) {
                if (ending const end = ready_to_replace(target, what_was_read::how::by_look); end.ends())
                    return end;
                if (ending const end = record_the_swap(known(), target.check().known()); end.ends())
                    return end;
                at = step::swap_in;
            }
            break;
        case step::swap_in:
            if constexpr (can.swaps_names) {
                if (error e = system::exchange(local_name(), target.local_name())) {
                    if (!system::is_unsupported(e))
                        return ending::fail_to_rename(name_, target.name(), e);
                    file_system_swaps = false;
                    at = step::check_before_rename;
                    break;
                }
                // This file stands at the drop file's name now, and what was
                // there at this one's: nothing for the error stop to remove.
                now_holds(at_its_name::swapped_out);
                bool took_it = false;
                if (ending const end = took_out_the_file_read(target, took_it); end.ends())
                    return end;
                at = took_it ? step::remove_the_file_read : step::look_at_what_came_out;
            }
            break;
        case step::look_at_what_came_out:
            if constexpr (can.swaps_names) {
                // After the swap in, a file of the BBS's, which is kept
                // should it not be known; after a swap back it may be this
                // run's rewrite, and stays where the swap record tells the
                // next run.
                file_status out;
                if (error e = system::look_at(local_name(), out))
                    return put_backs == 0 ? keep_the_bbs_file(target, e) : ending::fail("cannot look at ", name_, e);
                if (put_backs > 0 && out.id == next.out.id) {
                    if (out.id != status_.id)
                        return ending::stop("cannot rewrite ", target.name(), replaced_during_the_replace);
                    return start_again(target);
                }
                if (put_backs == most_put_backs)
                    return ending::stop("cannot rewrite ", target.name(), replaced_during_the_replace);
                next = {.in = out, .out = next.in};
                at = step::swap_back;
            }
            break;
        case step::swap_back:
            if constexpr (can.swaps_names) {
                if (error e = system::exchange(local_name(), target.local_name()))
                    return keep_the_bbs_file(target, e);
                ++put_backs;
                at = step::look_at_what_came_out;
            }
            break;
        case step::remove_the_file_read:
            // Known by what was read. Should it stay, the next run removes it.
            if (error e = remove_file(local_name()))
                warn({"cannot remove ", name_, ", the old drop file"}, system::reason(e));
            now_holds(at_its_name::nothing);
            if constexpr (can.flushes_folders)
                return flush_the_folder(target.name());
            return ending::done();
        case step::check_before_rename:
            if (ending const end = ready_to_replace(target, what_was_read::how::in_full); end.ends()) {
                if (old != system::no_handle)
                    system::close(old);
                return end;
            }
            if constexpr (can.flushes_folders) {
                if (!target.journals() && old == system::no_handle)
                    system::open_to_read(target.local_name(), old);
            }
            at = step::rename;
            break;
        case step::rename:
            if (error e = system::rename(local_name(), target.local_name())) {
                bool held = system::is_busy(e);
                if constexpr (can.refuses_renames_over_open_files) {
                    // Forbidden is a file that is read-only, a folder, or not
                    // this run's to remove; any other is held open by some
                    // program (the BBS, a door, another run reading it or
                    // looking at it), for moments.
                    if (system::is_refused(e)) {
                        error const opened = system::open_to_remove(target.local_name());
                        held = opened == 0 || system::is_busy(opened);
                        if (opened != 0 && held)
                            e = opened;
                    }
                }
                if (!held || !refused.wait())
                    return ending::fail_to_rename(name_, target.name(), e);
                at = step::check_before_rename;
                break;
            }
            now_holds(at_its_name::nothing);
            at = step::write_out_the_rename;
            break;
        case step::write_out_the_rename:
            if constexpr (can.flushes_folders) {
                // FAT frees a removed file's clusters in its table at once,
                // and writes each folder entry only when that entry's file is
                // written out: the old drop file goes once the new one's
                // entry is on the disk, so that no disk check finds the drop
                // file's entry on freed clusters.
                if (old != system::no_handle) {
                    ending end = flush_the_drop_file(target);
                    if (!end.ends())
                        end = flush_the_folder(target.name());
                    system::close(old);
                    if (end.is() != ending::how::done)
                        return end;
                }
                return flush_the_folder(target.name());
            }
            return ending::done();
        }
    }
}

// What holds at each step of the replace, checked in test builds: this
// file is closed, and its name is this run's (for the error stop to remove)
// until a swap or a rename has moved it to the drop file's name.
void temp_file::require_its_state([[maybe_unused]] step at) const
{
#ifdef RATELOK_CHECK_STATES
    at_its_name const wanted = at == step::check_before_swap || at == step::swap_in
                                       || at == step::check_before_rename || at == step::rename
                                   ? at_its_name::ours_closed
                               : at == step::write_out_the_rename ? at_its_name::nothing
                                                                  : at_its_name::swapped_out;
    if (handle_ != system::no_handle || at_its_name_ != wanted)
        stop({"the replace is in a state it cannot be in, at step ", std::string_view(&"0123456789"[int(at)], 1)},
             {});
#endif
}

// Whether the file read is still at the drop file's name, checked as
// `check` says: where it is, this run's own file must be at its own name;
// where it is not, the run starts again on the file there.
ending temp_file::ready_to_replace(drop_file& target, what_was_read::how check)
{
    bool found = false;
    if (error e = target.check().is_at(target.local_name(), check, found))
        return ending::fail("cannot look at ", target.name(), e);
    return found ? require_own_file_at_its_name(target) : start_again(target);
}

// Another run reaches this run's temporary file only where its lock does not
// reach this run's: through a FUSE view of the folder (bindfs passes no
// lock) beside the folder itself. Then this run's file may have been taken
// for a left-over and another put at its name, which must not be renamed
// into place as this run's rewrite. On a share, where the numbers belong to
// the name, what it holds tells.
ending temp_file::require_own_file_at_its_name(drop_file const& target)
{
    file_status there;
    error e = system::look_at(local_name(), there);
    bool const on_a_share = !target.check().identifies();
    bool own = e == 0 && there.size == written_.size() && (on_a_share || there.id == status_.id);
    if (own && on_a_share)
        e = holds(local_name(), true, known(), own);
    if (own)
        return ending::going_on();
    // What is there is not this run's to remove.
    now_holds(at_its_name::not_ours);
    if (e != 0 && !system::is_missing(e))
        return ending::fail("cannot look at ", name_, e);
    return ending::stop("cannot rename ", name_, taken_by_another);
}

// Empties this file to be written again, and opens the drop file now at its
// name, which the BBS put there during the replace.
ending temp_file::start_again(drop_file& target)
{
    // This run's file again (where a swap back brought it out, or no swap
    // moved it), for the error stop, which removes it only if it is still
    // at its name.
    now_holds(at_its_name::ours_open);
    error e = system::open_to_write(local_name(), handle_);
    file_status now;
    // This file must be the one at its name before it is written again.
    if (e == 0 && (e = system::status_of(handle_, now)) == 0 && now.id != status_.id) {
        now_holds(at_its_name::not_ours);
        return ending::stop("cannot rewrite ", target.name(), replaced_during_the_replace);
    }
    if (e == 0)
        e = system::empty(handle_);
    if (e == 0)
        e = system::status_of(handle_, status_);
    if (e != 0)
        return ending::fail("cannot empty ", name_, e);
    written_.start();
    target.open_again();
    target.begin_the_check(status_.changed);
    return ending::starting_again();
}

char const* temp_file::local_name() const noexcept { return local_part(name_.data()); }

temp_file::at_its_name volatile temp_file::at_its_name_ = at_its_name::nothing;
temp_file* temp_file::the_one_ = nullptr;

void temp_file::discard_pending() noexcept
{
    at_its_name const there = at_its_name_;
    now_holds(at_its_name::nothing);
    if (there >= at_its_name::ours_open)
        the_one_->discard();
}

void temp_file::discard() noexcept
{
    if (handle_ != system::no_handle)
        system::close(std::exchange(handle_, system::no_handle));
    // Only this run's own file goes: the name is trusted once the file there
    // is known to be it (on DOS, which runs one program at a time, it is).
    if constexpr (can.tells_files_apart) {
        file_status there;
        if (system::look_at(local_name(), there) != 0 || there.id != status_.id)
            return;
    }
    remove_file(local_name());
}

}  // namespace runtime
