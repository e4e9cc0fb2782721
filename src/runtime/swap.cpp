// What only a swap needs, where names swap (Linux): the record that tells a
// next run what a swap cut off left where, the finish of such a swap, and
// the temporary file's part in one, where what came out cannot be told or
// cannot go back.
#include "runtime/files.hpp"

namespace runtime::files {

namespace {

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
// name. The swap record tells which file is which: the BBS's is to go back
// where the drop file is still that rewrite, so that the door gets the
// newest caller; where the drop file is some other file, a later one, or
// where no record can tell, the run stops and names both, and removes
// neither. An empty file is nobody's drop file. The name of the file to go
// back, and `shown` its name in the line, or nullptr.
char const* file_left_out_of_its_place(drop_file const& drop, std::string_view const& temp_shown,
                                       swap_record const& record, swap_told told, std::string_view& shown)
{
    char const* const temp_name = local_part(temp_shown.data());
    file_status there;
    bool const kept = system::look_at(kept_name.data(), there) == 0;
    if (!kept && told == swap_told::none)
        return nullptr;
    bool const temp_unexplained =
        told != swap_told::none && system::look_at(temp_name, there) == 0 && there.type == kind::regular
        && there.size != 0
        && (told == swap_told::in_doubt
            || (!holds_known_content(temp_name, there, record.rewrite)
                && !holds_known_content(temp_name, there, record.read)));
    char const* from = nullptr;
    if (kept) {
        from = kept_name.data();
        shown = kept_name;
    } else if (temp_unexplained) {
        from = temp_name;
        shown = temp_shown;
    }
    if (from == nullptr)
        return nullptr;
    // One file can go back; where a kept file and an unexplained one at the
    // temporary file's name are both there, the record cannot say which is
    // the BBS's.
    if (told != swap_told::by_the_record || (kept && temp_unexplained)
        || !is_known_file(drop.local_name(), record.rewrite))
        stop({"cannot rewrite ", drop.name(), ": ", shown,
              " beside it may be the drop file the BBS wrote during an earlier run, which could not be put in its "
              "place"},
             {}, {"if ", shown, " is the caller's, rename it to ", drop.name(), "; otherwise remove it"});
    return from;
}

}  // namespace

bool holds_a_swap_record(system::handle lock, std::uint64_t size)
{
    swap_record record{};
    std::size_t got = 0;
    return size == sizeof record && system::read_record(lock, reinterpret_cast<char*>(&record), sizeof record, got) == 0
           && got == sizeof record && std::memcmp(record.mark, record_mark, sizeof record_mark) == 0;
}

bool the_lock_file_tells_of_a_swap_under_way() { return tells_of_a_swap_under_way(record_in_the_lock_file()); }

// In the lock file before the swap: a run stopped after it (killed, or
// unable to swap back) leaves the record that tells the next run which file
// is which. It is not flushed: the caller whose drop file it would save
// across a power cut is gone with the power, and the next one's is the
// BBS's new file, while a flush would cost every run a wait on the disk.
ending record_the_swap(known_file const& rewrite, known_file const& read)
{
    swap_record record = cleared_record();
    system::this_boot(record.boot);
    record.rewrite = rewrite;
    record.read = read;
    if (error e = system::write_record(lock_file, as_bytes(record)))
        return ending::fail("cannot write ", lock_path, e);
    return ending::going_on();
}

// The swap is over: nothing is left for a next run to finish.
void clear_the_record()
{
    if (error e = system::write_record(lock_file, as_bytes(cleared_record())))
        warn({"cannot write ", lock_path}, system::reason(e));
}

}  // namespace runtime::files

namespace runtime {

using namespace files;

// The temporary file's part in a swap.

void temp_file::put_back_what_a_cut_off_swap_left(drop_file& drop, std::string_view const& temp_shown)
{
    // Shares swap no names: there no run leaves a record.
    if (!drop.identifies())
        return;
    swap_record const record = record_in_the_lock_file();
    bool const under_way = tells_of_a_swap_under_way(record);
    swap_told const told = the_turn.in_doubt || (under_way && !the_turn.lock_fits) ? swap_told::in_doubt
                           : under_way                                             ? swap_told::by_the_record
                                                                                   : swap_told::none;
    std::string_view shown;
    if (char const* from = file_left_out_of_its_place(drop, temp_shown, record, told, shown)) {
        drop.close();
        if (error e = system::rename(from, drop.local_name()))
            fail_to_rename(shown, drop.name(), e);
        drop.open_again();
    }
    if (the_turn.lock_fits && record.rewrite.size != 0)
        clear_the_record();
}

// Whether the first swap took out the file read, which is known by what it
// holds: a swap moves the change time of what it moves. Where what came out
// cannot be told from it, it goes back, and the drop file stays as the run
// found it.
ending temp_file::took_out_the_file_read(drop_file const& target, bool& took_it)
{
    error const e = target.check().is_at(local_name(), what_was_read::how::by_content, took_it);
    if (e == 0)
        return ending::going_on();
    if (error again = system::exchange(local_name(), target.local_name()))
        return ending::fail("cannot put back ", target.name(), again, " after the swap; it is kept as ", name_);
    now_holds(at_its_name::ours_closed);
    return ending::fail("cannot look at ", name_, e);
}

// A drop file the BBS put in place during the replace, which cannot be put
// back, is the next caller's: it is kept where no run takes it for a
// left-over, and the line says where.
ending temp_file::keep_the_bbs_file(drop_file const& target, error why)
{
    bool const kept = system::rename_to_free(local_name(), kept_name.data()) == 0;
    if (kept)
        now_holds(at_its_name::nothing);
    return ending::fail("cannot put back ", target.name(), why, " as the BBS wrote it during the rewrite; it is kept as ",
                        kept ? kept_name : name_);
}

}  // namespace runtime
