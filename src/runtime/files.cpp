// The run's two files and the one way the temporary file takes the drop
// file's place, the same on every system: the turns, when a name may be
// removed or replaced, what is checked before and after the replace, the
// restarts, and every error stop of a file operation. Each system gives it
// the calls of system.hpp, which decide nothing.
#include "runtime/runtime.hpp"
#include "runtime/system.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace runtime {

namespace {

using system::error;
using system::file_status;
using kind = file_status::kind;

// The drop file's path as the messages name it: as given, or as its links
// lead, from the folder the run started in; the temporary file's beside it.
// Once the drop file's folder is the current one, each is used by its name
// after the last slash.
constexpr std::size_t most_path_bytes = 4096;
char drop_path[most_path_bytes];
char temp_path[most_path_bytes];
// The drop file's name as it was found, whatever the case of its letters,
// before any link was followed.
char found_name[16];
// Where the system renames no file over another, the old drop file stands
// aside under this name during the replace.
char aside_name[16];

// A run waits this long for another that has the turn: a rewrite takes
// milliseconds, so a run still at work after it is stuck.
constexpr unsigned most_milliseconds_waiting = 10'000;
static_assert(most_milliseconds_waiting == 10'000, "the waiting text says 10 seconds");
constexpr std::string_view waited_too_long = "another run has been rewriting it for 10 seconds";
// How long a call is tried again while another program holds the file for a
// moment (Windows lets nobody open or replace a file that is being moved, or
// is open without letting it be deleted).
constexpr unsigned most_milliseconds_refused = 2'000;
constexpr int most_links_followed = 40;
// How often an exchange that took out a file the BBS had just put in place
// is repeated to put back what the BBS put in since.
constexpr int most_put_backs = 5;

// The temporary file this run made and has not put in place, for the error
// stop and the stop signals.
temp_file* volatile pending = nullptr;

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

bool same_file(file_status const& a, file_status const& b)
{
    return a.type == b.type && a.device == b.device && a.file == b.file;
}

// A change to a file shows in its size or its change time: a program can
// set back the time of the last write, but not that of the last change.
bool unchanged(file_status const& now, file_status const& before)
{
    return now.size == before.size && now.written == before.written && now.changed == before.changed;
}

// What was read, where it must be compared with what is there later.
constexpr std::uint64_t hash_basis = 14695981039346656037u;
std::uint64_t hash_of(std::uint64_t hash, std::string_view bytes)
{
    // FNV-1a, a byte at a time: however the bytes come in blocks, the hash
    // is the same.
    for (unsigned char const byte : bytes)
        hash = (hash ^ byte) * 1099511628211u;
    return hash;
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

// A run cut off between the two renames of a replace that steps aside (a
// reset, a power cut) leaves no drop file but the old one, aside: it is the
// drop file, and goes back. Only a file: a folder of that name is nobody's
// drop file.
void bring_back_the_file_aside(std::string_view dos_name)
{
    file_status status;
    if (!system::is_missing(system::look_at(drop_path, status)))
        return;
    if (system::look_at(aside_name, status) != 0 || status.type != kind::regular)
        return;
    if (error e = system::rename(aside_name, drop_path))
        stop({"cannot rename ", aside_name, " back to ", dos_name}, system::reason(e));
}

// Where names have case, doors often find their drop file as dorinfo1.def:
// the one name in the folder that matches the DOS name but for case is the
// drop file. A folder that may be entered but not listed shows no name but
// the exact one. True when one was found.
bool find_by_case(std::string_view dos_name)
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
void follow_links(std::string_view dos_name, file_status& status)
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

// Under the turn no other run uses a name of the run's own: whatever is there
// was left by a run that was cut off, or is the empty file of a usage screen.
// It is removed rather than opened, so that a link planted there can never
// redirect the write.
void remove_left_over(char const* name, std::string_view shown)
{
    if (error e = system::remove(name); e != 0 && !system::is_missing(e))
        fail("cannot remove the old ", shown, e);
}
// Where a system renames no file over another (DOS, which runs one program at
// a time, so that nothing else can put a file at the name meanwhile), the old
// drop file steps aside first, and comes back if the new one cannot take its
// place.
void rename_with_the_old_file_aside(temp_file const& temp, char const* temp_name, drop_file const& target)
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
void remove_the_file_aside()
{
    if (error e = system::remove(aside_name))
        warn({"cannot remove ", aside_name}, system::reason(e));
}

}  // namespace

drop_file drop_file::open(std::string_view dos_name, std::string_view advice_when_missing)
{
    set(drop_path, dos_name);
    set(found_name, dos_name);
    set(aside_name, dos_name);
    std::memcpy(aside_name + dos_name.size() - 3, "BAK", 3);
    if (!system::renames_over())
        bring_back_the_file_aside(dos_name);

    file_status status;
    error code = system::look_at(drop_path, status);
    if (system::is_missing(code) && system::names_have_case() && find_by_case(dos_name))
        code = system::look_at(drop_path, status);
    if (system::is_missing(code))
        stop({"cannot open ", dos_name}, system::reason(code), {advice_when_missing});
    if (code != 0)
        fail("cannot open ", drop_path, code);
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
    for (unsigned waited = 0, wait = 1; system::is_busy(code) && waited < most_milliseconds_refused;
         waited += wait, wait = std::min(wait * 2, 50u)) {
        system::pause(wait);
        code = system::open_to_read(local_name(), handle_);
    }
    if (code != 0)
        fail("cannot open ", name_, code);
    // What was opened, not what was at the name a moment before.
    if (error e = system::status_of(handle_, status_))
        fail("cannot open ", name_, e);
    require_drop_file(status_, name_);
    hashing_ = false;
}

void drop_file::set_clock(std::uint64_t now)
{
    if (!system::others_may_write())
        return;
    // Looked at again now that the clock is known: a change after this look
    // shows in the times only if it falls on a later step of the clock than
    // the last change did. Where it may not (a file written moments ago, on a
    // file system that keeps whole seconds), or where the times tell nothing
    // (a share), what is read is hashed, to be compared with what is there.
    if (error e = system::status_of(handle_, status_))
        fail("cannot open ", name_, e);
    if (error e = system::identifies_files(handle_, identifies_))
        fail("cannot open ", name_, e);
    hashing_ = !identifies_ || status_.changed >= now;
    read_size_ = 0;
    hash_ = hash_basis;
}

std::string_view drop_file::read()
{
    std::string_view block;
    if (error e = system::read(handle_, block))
        fail("cannot read ", name_, e);
    if (system::others_may_write() && hashing_) {
        hash_ = hash_of(hash_, block);
        read_size_ += block.size();
    }
    return block;
}

error drop_file::is_at(char const* name, file_status& there, bool& found) const
{
    found = false;
    if (error e = system::look_at(name, there); e != 0)
        return system::is_missing(e) ? 0 : e;
    // On a share the numbers may belong to the name and the times come from
    // a cache: only what a fresh open reads tells.
    if (!identifies_)
        return content_is_at(name, found);
    if (!same_file(there, status_) || !unchanged(there, status_))
        return 0;
    if (hashing_)
        return content_is_at(name, found);
    found = true;
    return 0;
}

error drop_file::came_out_at(char const* name, file_status& out, bool& found) const
{
    // Checked in full just before the swap. The swap itself moves the change
    // time of what it moves; the rest tells whether a rename of the BBS put
    // another file in its place in the moment between.
    found = false;
    if (error e = system::look_at(name, out); e != 0)
        return e;
    found = same_file(out, status_) && out.size == status_.size && out.written == status_.written;
    return 0;
}

error drop_file::content_is_at(char const* name, bool& found) const
{
    system::handle file = system::no_handle;
    if (error e = system::open_to_read(name, file); e != 0)
        return system::is_missing(e) ? 0 : e;
    std::uint64_t size = 0;
    std::uint64_t hash = hash_basis;
    error e = 0;
    for (std::string_view block; (e = system::read(file, block)) == 0 && !block.empty();) {
        hash = hash_of(hash, block);
        size += block.size();
    }
    system::close(file);
    found = e == 0 && size == read_size_ && hash == hash_;
    return e;
}

char const* drop_file::local_name() const noexcept { return local_part(name_.data()); }

void drop_file::close()
{
    if (handle_ != system::no_handle)
        system::close(std::exchange(handle_, system::no_handle));
}

temp_file temp_file::create(std::string_view dos_name, drop_file& beside)
{
    // Beside the drop file, in its folder.
    std::size_t const folder = static_cast<std::size_t>(beside.local_name() - beside.name().data());
    std::size_t const size = std::min(folder + dos_name.size(), sizeof temp_path - 1);
    std::memcpy(temp_path, beside.name().data(), folder);
    std::memcpy(temp_path + folder, dos_name.data(), size - folder);
    temp_path[size] = '\0';
    return temp_file({temp_path, size}, beside);
}

temp_file::temp_file(std::string_view name, drop_file& beside) : name_(name)
{
    if (system::others_may_write()) {
        // Closed while this run waits: Windows replaces no file that is open,
        // and the run that has the turn may be about to replace it.
        beside.close();
        if (error e = system::take_turn(local_name(), most_milliseconds_waiting)) {
            if (system::is_timeout(e))
                stop({"cannot lock ", beside.name()}, waited_too_long);
            fail("cannot lock ", beside.name(), e);
        }
        // The run that had the turn before may have replaced the drop file.
        beside.open_again();
    }
    remove_left_over(local_name(), name_);
    if (!system::renames_over())
        remove_left_over(aside_name, aside_name);

    // No stop signal may come between the create and the registration: it
    // would leave the file behind.
    system::hold_stops();
    if (error e = system::create_new(local_name(), beside.local_name(), beside.handle(), handle_))
        fail("cannot create ", name_, e);
    // Which file it is, and the file system's clock: where no other program
    // runs meanwhile (DOS), the name alone tells, and no time is compared.
    if (error e = system::others_may_write() ? system::status_of(handle_, status_) : 0) {
        system::close(std::exchange(handle_, system::no_handle));
        system::remove(local_name());
        fail("cannot create ", name_, e);
    }
    pending = this;
    system::release_stops();
    beside.set_clock(status_.changed);
}

void temp_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t written = 0;
        if (error e = system::write(handle_, bytes, written))
            fail("cannot write ", name_, e);
        bytes.remove_prefix(written);
    }
}

bool temp_file::replace(drop_file& target)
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
    system::hold_stops();
    if (!system::replaces_open_files())
        target.close();
    if (!system::renames_over()) {
        rename_with_the_old_file_aside(*this, local_name(), target);
        pending = nullptr;
        remove_the_file_aside();
        return true;
    }
    // The file at the drop file's name must still be the one read: the BBS
    // may have put the next caller's there meanwhile, or written it in place.
    // Where the file system can swap two names in one step, what the swap
    // took out is checked after it, so that no rename by the BBS can land
    // between the check and the replace. Where it cannot, a BBS rename that
    // lands in the moment between them is overwritten by the rewrite of the
    // file before it. While a reader holds the drop file without letting it
    // be deleted, Windows refuses the rename; a reader is done in moments, so
    // the rename is tried again a while, after the check each time.
    for (unsigned waited = 0, wait = 1;; waited += wait, wait = std::min(wait * 2, 50u)) {
        file_status there;
        bool found = !system::others_may_write();
        if (!found) {
            if (error e = target.is_at(target.local_name(), there, found))
                fail("cannot look at ", target.name(), e);
            if (!found)
                return start_again(target);
        }
        error e = system::exchange(local_name(), target.local_name());
        if (e == 0)
            return after_exchange(target);
        if (!system::is_unsupported(e))
            fail_to_rename(name_, target.name(), e);
        e = system::rename(local_name(), target.local_name());
        if (e == 0)
            break;
        if (!system::is_busy(e) || waited >= most_milliseconds_refused)
            fail_to_rename(name_, target.name(), e);
        system::pause(wait);
    }
    pending = nullptr;
    return true;
}

bool temp_file::after_exchange(drop_file& target)
{
    // This file stands at the drop file's name now, and what was there at
    // this one's: nothing for the error stop to remove.
    pending = nullptr;
    file_status out;
    bool found = false;
    if (error e = target.came_out_at(local_name(), out, found)) {
        // What came out cannot be told from the file read: it goes back, and
        // the drop file stays as the run found it.
        if (error again = system::exchange(local_name(), target.local_name()))
            stop({"cannot put back ", target.name(), " after the swap; it is ", name_}, system::reason(again));
        fail("cannot look at ", name_, e);
    }
    if (found) {
        // The old drop file, known by what was read. Should it stay, the next
        // run removes it.
        if (error e = system::remove(local_name()))
            warn({"cannot remove ", name_, ", the old drop file"}, system::reason(e));
        return true;
    }
    // The BBS put the next caller's drop file in place just before the swap:
    // it goes back, and that one is rewritten.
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
            stop({"cannot put back ", target.name(), " as the BBS wrote it during the rewrite; it is ", name_},
                 system::reason(e));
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

bool temp_file::start_again(drop_file& target)
{
    // This file must be the one at its name before it is written again.
    error e = system::open_to_write(local_name(), handle_);
    file_status now;
    if (e == 0 && (e = system::status_of(handle_, now)) == 0 && !same_file(now, status_))
        stop_on("cannot rewrite ", target.name(), "the BBS put new drop files in its place during the replace");
    if (e == 0)
        e = system::empty(handle_);
    if (e == 0)
        e = system::status_of(handle_, status_);
    if (e != 0)
        fail("cannot empty ", name_, e);
    pending = this;
    target.open_again();
    target.set_clock(status_.changed);
    system::release_stops();
    return false;
}

char const* temp_file::local_name() const noexcept { return local_part(name_.data()); }

void temp_file::discard_pending() noexcept
{
    temp_file* const file = pending;
    pending = nullptr;
    if (file != nullptr)
        file->discard();
}

void temp_file::discard() noexcept
{
    if (handle_ != system::no_handle)
        system::close(std::exchange(handle_, system::no_handle));
    // Only this run's own file goes: the name is trusted once the file there
    // is known to be it (on DOS, which runs one program at a time, it is).
    file_status there;
    if (!system::others_may_write() || (system::look_at(local_name(), there) == 0 && same_file(there, status_)))
        system::remove(local_name());
}

}  // namespace runtime
