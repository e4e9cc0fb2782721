// Finding the drop file, whatever the case of its name and wherever its
// links lead, and reading it; what a run read of it, and whether the file at
// a name is still that; and what the other parts of the run's file handling
// share (files.hpp).
#include "runtime/files.hpp"

#include "runtime/content_hash.hpp"
#include "speed_line.hpp"

#include <utility>

namespace runtime {

namespace files {

char drop_path[most_path_bytes];
char temp_path[most_path_bytes];
char lock_path[most_path_bytes];
char found_name[16];
std::string_view aside_name;
std::string_view kept_name;
system::handle lock_file = system::no_handle;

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

std::string_view beside_drop_file(char (&into)[most_path_bytes], std::string_view dos_name)
{
    std::size_t const folder = static_cast<std::size_t>(local_part(drop_path) - drop_path);
    std::size_t const size = std::min(folder + dos_name.size(), sizeof into - 1);
    std::memcpy(into, drop_path, folder);
    std::memcpy(into + folder, dos_name.data(), size - folder);
    into[size] = '\0';
    return {into, size};
}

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
    return code;
}

namespace {

// Opens `name` to read from the file system itself, not from a share's
// cache (see system::open_to_read_afresh), where a share's client may hold
// a closed file a moment longer.
error open_afresh(char const* name, bool again, system::handle& file)
{
    error e = system::open_to_read_afresh(name, again, file);
    if constexpr (can.runs_at_once) {
        // An SMB client keeps a closed file's handle a while (closetimeo, a
        // second unless the mount gives another), and while the name leads
        // to another file it may refuse the open: tried again meanwhile.
        constexpr unsigned most_milliseconds_closing = 3'000;
        for (patience patience(most_milliseconds_closing); system::is_closing(e) && patience.wait();)
            e = system::open_to_read_afresh(name, again, file);
    }
    return e;
}

}  // namespace

error holds(char const* name, bool on_a_share, known_file const& known, bool& same)
{
    same = false;
    system::handle file = system::no_handle;
    if (error e = on_a_share ? open_afresh(name, true, file) : system::open_to_read(name, file); e != 0)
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
    same = e == 0 && size_there == known.size && there.value() == known.hash;
    return e;
}

}  // namespace files

using namespace files;

namespace {

constexpr int most_links_followed = 40;

char fold_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_but_for_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, {}, fold_case, fold_case);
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

// Whether the old drop file aside, beside a drop file, is older than it: as
// a run cut off after its second rename (a reset, a power cut) leaves them,
// the drop file is the old one's rewrite, the same but for the rate (drop
// files are small: each is compared whole, where it fits); or, where the
// board wrote a new drop file since, the file aside's time stamp is the
// older.
[[maybe_unused]] bool the_file_aside_is_older()
{
    // Only where the old drop file steps aside, which alone defines the
    // calls it makes: an unoptimised build keeps the function all the same.
    if constexpr (!can.renames_over) {
        static char bytes[2][2048];
        char const* const names[2] = {drop_path, aside_name.data()};
        std::string_view read[2];
        std::uint32_t stamps[2];
        for (int i = 0; i < 2; ++i) {
            system::handle file;
            if (system::open_to_read(names[i], file) != 0)
                return false;
            std::size_t got = 0;
            error const e = system::read_into(file, bytes[i], sizeof bytes[i], got);
            stamps[i] = system::time_stamp(file);
            system::close(file);
            if (e != 0 || got == sizeof bytes[i])
                got = 0;
            read[i] = {bytes[i], got};
        }
        return stamps[1] < stamps[0] || (!read[0].empty() && !read[1].empty() && is_rewrite_of(read[0], read[1]));
    }
    return false;
}

// Where the old drop file stands aside during the replace: a run cut off
// between the two renames of one (a reset, a power cut) leaves no drop file
// but the old one, aside: it is the drop file, and goes back. Beside a drop
// file, it is a left-over only where it is the older of the two: a board
// that writes the next caller's file under another case of the name (which
// DOSBox on a Linux folder keeps apart from the one it renamed) puts the
// newer one beside it. Where either may be the caller's, the run stops, and
// removes neither. Only a file: a folder of that name is nobody's drop file.
[[maybe_unused]] void settle_the_file_aside(std::string_view dos_name)
{
    file_status status;
    if (system::look_at(aside_name.data(), status) != 0 || status.type != kind::regular)
        return;
    if (system::is_missing(system::look_at(drop_path, status))) {
        if (error e = system::rename(aside_name.data(), drop_path))
            stop({"cannot rename ", aside_name, " back to ", dos_name}, system::reason(e));
        return;
    }
    if (!the_file_aside_is_older())
        stop({"cannot rewrite ", dos_name, ": ", aside_name, " is there too"}, {});
    // Where it cannot go (a write-protected disk), the run stops at its next
    // change to the disk, and says why.
    remove_file(aside_name.data());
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

// Whether the link at the drop file's path, as a look at it found it, is one
// to follow: as the kernel follows a link in a folder that others may write
// (fs.protected_symlinks), only one of the folder's owner or of the user
// running. Any other was put there by another user who may write the
// folder, and could lead a run of root's into any folder, or tell what is
// there. Nothing of what the link leads to is looked at before.
[[maybe_unused]] bool may_follow(file_status const& link)
{
    if (link.owner == system::this_user())
        return true;
    static char folder[most_path_bytes + 2];
    std::size_t const length = static_cast<std::size_t>(local_part(drop_path) - drop_path);
    std::memcpy(folder, drop_path, length);
    std::memcpy(folder + length, ".", 2);
    file_status owner;
    return system::look_at(folder, owner) == 0 && owner.owner == link.owner;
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
        if constexpr (can.files_have_owners) {
            if (!may_follow(status))
                stop_on("cannot follow the link ", link_name,
                        "only a link of the folder's owner or of the user running is followed");
        }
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

}  // namespace

// What was read.

void what_was_read::begin(system::handle file, std::uint64_t clock, std::string_view const& name)
{
    // Looked at again now that the clock is known: a change after this look
    // shows in the times only if it falls on a later step of the clock than
    // the last change did. Where it may not (a file written moments ago, on a
    // file system that keeps whole seconds), or where the times tell nothing
    // (a share), what is read is hashed, to be compared with what is there.
    if (error e = system::status_of(file, status_))
        fail("cannot open ", name, e);
    compares_content_ = !identifies_ || status_.changed >= clock;
    read_.start();
}

void what_was_read::add(std::string_view block) { read_.add(block); }

error what_was_read::is_at(char const* name, how check, bool& found) const
{
    found = false;
    file_status there;
    // On a share the look must reach the server of the folder: its cache of
    // the folder's names may still lead to the file this run read where the
    // BBS has put another. (A name whose handle turns out stale is looked
    // up again at the server by Linux itself.)
    if (error e = identifies_ ? system::look_at(name, there) : system::look_afresh(name, there))
        return system::is_missing(e) ? 0 : e;
    if (there.type != kind::regular)
        return 0;
    if (identifies_) {
        // A change to a file shows in its size or its times: on Linux a
        // program can set back the time of the last write, but not that of
        // the last change. (Windows lets a program set both: a write in
        // place of the same size that sets both back is not seen there.) A
        // swap moves the change time of what it moves, so what came out of
        // one is known by what it holds.
        found = there.id == status_.id && there.size == status_.size && there.written == status_.written
                && (check == how::by_content || there.changed == status_.changed);
        if (!found)
            return 0;
    }
    // On a share the numbers may belong to the name and the times come from
    // a cache, and on a coarse clock they may not have moved: only what is
    // read tells, once what is at the name can no longer change unseen; and
    // what a swap took out, whose change time no longer tells, is always
    // compared so.
    if (check == how::by_look || (check == how::in_full && !compares_content_)) {
        found = true;
        return 0;
    }
    return holds(name, !identifies_, known(), found);
}

// The drop file.

drop_file drop_file::open(std::string_view dos_name, std::string_view advice_when_missing)
{
    set(drop_path, dos_name);
    set(found_name, dos_name);
    static char aside[16];
    static char kept[16];
    aside_name = set_with_extension(aside, dos_name, "BAK");
    kept_name = set_with_extension(kept, dos_name, "NEW");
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
        read_.found_on(kind.identifies_files);
        journals_ = kind.journals_names;
        if (!kind.identifies_files) {
            system::close(std::exchange(handle_, system::no_handle));
            if ((code = open_afresh(local_name(), false, handle_)) != 0)
                fail("cannot open ", name_, code);
        }
    }
    // What was opened, not what was at the name a moment before.
    file_status opened;
    if (error e = system::status_of(handle_, opened))
        fail("cannot open ", name_, e);
    require_drop_file(opened, name_);
}

void drop_file::begin_the_check(std::uint64_t clock)
{
    if constexpr (can.runs_at_once)
        read_.begin(handle_, clock, name_);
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

}  // namespace runtime
