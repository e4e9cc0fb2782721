// The run-time layer on POSIX systems (Linux, macOS, the BSDs).
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifdef RATELOK_FAILURE_POINTS
#include <fiu.h>
#endif

namespace runtime {

namespace {

constexpr std::size_t block_size = 64 * 1024;
char block[block_size];

// A run waits this long for another that is rewriting the same drop file:
// a rewrite takes milliseconds, so a run still at work after it is stuck.
constexpr long most_milliseconds_waiting = 10'000;
constexpr int most_links_followed = 40;

// The run's two files as the messages name them. Once the drop file's folder
// is the current one, each is opened by the name after the last slash.
std::string input_path;
std::string output_path;
bool output_pending = false;  // made by this run and not yet put in place

// Test builds let libfiu fail the calls that its fiu-run does not reach.
bool injected([[maybe_unused]] char const* point)
{
#ifdef RATELOK_FAILURE_POINTS
    if (fiu_fail(point) != 0) {
        errno = static_cast<int>(reinterpret_cast<std::intptr_t>(fiu_failinfo()));
        return true;
    }
#endif
    return false;
}

[[noreturn]] void fail(std::string_view action, std::string_view name, int code = errno)
{
    stop(action, name, std::strerror(code));
}

char const* local_name(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::string folder_of(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

char fold_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_but_for_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, {}, fold_case, fold_case);
}

// The names in the current directory that match `dos_name` but for case.
std::vector<std::string> names_like(std::string_view dos_name)
{
    std::vector<std::string> names;
    DIR* directory = opendir(".");
    if (directory == nullptr)
        fail("cannot search the current directory for", dos_name);
    int read_error = 0;
    for (;;) {
        // readdir tells its end from a failure only through errno.
        errno = 0;
        dirent const* entry = readdir(directory);
        if (entry == nullptr) {
            read_error = errno;
            break;
        }
        if (same_but_for_case(entry->d_name, dos_name))
            names.emplace_back(entry->d_name);
    }
    closedir(directory);
    if (read_error != 0)
        fail("cannot search the current directory for", dos_name, read_error);
    std::ranges::sort(names);
    return names;
}

std::string joined(std::vector<std::string> const& names)
{
    std::string text;
    for (auto const& name : names)
        text.append(text.empty() ? "" : ", ").append(name);
    return text;
}

// What is at `path`, without following a link there; 0 or the error.
int look_at(std::string const& path, struct stat& status)
{
    return injected("ratelok/lstat") || lstat(path.c_str(), &status) != 0 ? errno : 0;
}

// A symbolic link at the drop file's name is followed to the file it names,
// which is then rewritten in its own folder: the link stays, and the BBS goes
// on writing the next caller where the door reads. Only a file named as the
// drop file is (in any case) may be reached, so that a link cannot make a run
// with more rights than the folder's writers rewrite some other file.
void follow_links(std::string_view dos_name, struct stat& status)
{
    std::string const link_path = input_path;
    for (int followed = 0; S_ISLNK(status.st_mode); ++followed) {
        if (followed == most_links_followed)
            fail("cannot follow the link", link_path, ELOOP);
        char target[PATH_MAX];
        ssize_t const size = injected("ratelok/readlink")
                                 ? -1
                                 : readlink(input_path.c_str(), target, sizeof target);
        if (size < 0)
            fail("cannot follow the link", link_path);
        if (static_cast<std::size_t>(size) == sizeof target)
            fail("cannot follow the link", link_path, ENAMETOOLONG);
        std::string_view const to(target, static_cast<std::size_t>(size));
        input_path = (to.starts_with('/') ? std::string() : folder_of(input_path)).append(to);
        if (int const code = look_at(input_path, status); code == ENOENT)
            stop("cannot open", link_path, "it links to " + input_path + ", which does not exist");
        else if (code != 0)
            fail("cannot open", input_path, code);
    }
    if (input_path != link_path && !same_but_for_case(local_name(input_path), dos_name))
        stop("cannot follow the link", link_path,
             "it leads to " + input_path + ", which is not a drop file named "
                 + std::string(dos_name));
}

// Only a regular file with no other name is a drop file: a FIFO would hang
// the run, a device would fill the disk, and a second hard link would keep
// the old content under its other name.
void require_drop_file(struct stat const& status)
{
    if (!S_ISREG(status.st_mode))
        stop("cannot open", input_path, "not a regular file");
    if (status.st_nlink > 1)
        stop("cannot rewrite", input_path,
             "it has another name (a hard link), which would keep the old content; "
             "make that name a symbolic link to it instead");
}

long milliseconds_since(timespec const& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

// Runs on one drop file take turns: each holds a lock on it from before its
// temporary file is touched until it ends, which releases the lock.
void wait_for_turn(int fd, timespec const& waiting_since)
{
    long pause_ms = 1;
    for (;;) {
        if (!injected("ratelok/flock") && flock(fd, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            fail("cannot lock", input_path);
        if (milliseconds_since(waiting_since) >= most_milliseconds_waiting)
            stop("cannot lock", input_path,
                 "another run has been rewriting it for " + std::to_string(most_milliseconds_waiting / 1000)
                     + " seconds");
        timespec const pause{0, pause_ms * 1'000'000};
        nanosleep(&pause, nullptr);
        pause_ms = std::min(pause_ms * 2, 20L);
    }
}

}  // namespace

void prepare_process()
{
    // A program started with standard output or error closed would otherwise
    // open its files there, and write its messages into them.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF
            && open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            std::_Exit(failed);
    }
    // Under a file-size limit, a write that reaches it then fails with EFBIG
    // and is reported, instead of the signal ending the run unexplained.
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler([] { stop("out of memory", "", ""); });
    std::set_terminate([] { stop("cannot go on", "", "an unexpected error"); });
}

void end(exit_status status) { std::exit(status); }

input_file::~input_file() { ::close(static_cast<int>(handle_)); }

std::string_view input_file::read()
{
    for (;;) {
        ssize_t const count = ::read(static_cast<int>(handle_), block, block_size);
        if (count >= 0)
            return {block, static_cast<std::size_t>(count)};
        if (errno != EINTR)
            fail("cannot read", name_);
    }
}

input_file open_input(std::string_view dos_name, std::string_view advice_when_missing)
{
    input_path = dos_name;
    struct stat status {};
    if (int const code = look_at(input_path, status); code == ENOENT) {
        // Linux file systems know case where DOS does not, and doors there
        // often find their drop file as dorinfo1.def.
        auto const names = names_like(dos_name);
        if (names.size() > 1)
            stop("cannot open", dos_name, "several files match its name but for case: " + joined(names));
        if (names.empty())
            stop("cannot open", dos_name, std::strerror(ENOENT), advice_when_missing);
        input_path = names.front();
        if (int const again = look_at(input_path, status); again != 0)
            fail("cannot open", input_path, again);
    } else if (code != 0) {
        fail("cannot open", input_path, code);
    }
    follow_links(dos_name, status);
    require_drop_file(status);

    // From here on every name is one of the drop file's folder.
    if (std::string const folder = folder_of(input_path); !folder.empty() && chdir(folder.c_str()) != 0)
        fail("cannot enter the folder of", input_path);

    timespec waiting_since{};
    clock_gettime(CLOCK_MONOTONIC, &waiting_since);
    for (;;) {
        // Not blocking, so that a FIFO put there since cannot hang the open.
        int const fd = ::open(local_name(input_path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open", input_path);
        if (injected("ratelok/fstat") || fstat(fd, &status) != 0)
            fail("cannot open", input_path);
        require_drop_file(status);
        wait_for_turn(fd, waiting_since);
        // A run that had the turn before may have replaced the file meanwhile,
        // leaving this one a lock on a file that is no longer the drop file.
        struct stat now_there {};
        if (lstat(local_name(input_path), &now_there) == 0 && now_there.st_dev == status.st_dev
            && now_there.st_ino == status.st_ino)
            return input_file(input_path, fd);
        ::close(fd);
    }
}

output_file::~output_file()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

void output_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const count = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fail("cannot write", name_, count < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void output_file::replace(input_file& target)
{
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the drop file renamed into place but empty.
    int const fd = static_cast<int>(std::exchange(handle_, -1));
    if (fsync(fd) != 0) {
        int const code = errno;
        ::close(fd);
        fail("cannot flush", name_, code);
    }
    if (::close(fd) != 0)
        fail("cannot close", name_);
    // One rename replaces the drop file: there is no moment without it.
    if (std::rename(local_name(output_path), local_name(input_path)) != 0)
        fail("cannot rename " + output_path + " to", target.name());
    output_pending = false;
}

output_file create_output(std::string_view dos_name, input_file const& beside)
{
    output_path = folder_of(input_path).append(dos_name);
    char const* const name = local_name(output_path);
    // A file left at this name by an earlier run is removed rather than
    // opened, so that a link planted here can never redirect the write.
    struct stat left {};
    if (lstat(name, &left) == 0 && unlink(name) != 0)
        fail("cannot remove the old", output_path);
    int const fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create", output_path);
    output_pending = true;

    struct stat drop_file {};
    if (fstat(static_cast<int>(beside.handle_), &drop_file) != 0)
        fail("cannot read the permissions of", beside.name());
    // The door may run as another user than the BBS: keep who owns the file
    // where we may. Ownership goes first, as changing it can clear mode bits.
    if (drop_file.st_uid != geteuid() || drop_file.st_gid != getegid()) {
        if (fchown(fd, drop_file.st_uid, drop_file.st_gid) != 0)
            (void)fchown(fd, static_cast<uid_t>(-1), drop_file.st_gid);
    }
    if (fchmod(fd, drop_file.st_mode & 07777) != 0)
        fail("cannot set the permissions of", output_path);
    return output_file(output_path, fd);
}

void discard_pending_output()
{
    // POSIX removes a name that is still open; the end of the run closes it.
    if (std::exchange(output_pending, false))
        unlink(local_name(output_path));
}

std::string_view command_tail(int argc, char** argv)
{
    static std::string tail;
    for (int i = 1; i < argc; ++i)
        tail.append(i > 1 ? " " : "").append(argv[i]);
    return tail;
}

namespace {

bool console_has_colour()
{
    static bool const has_colour = isatty(STDERR_FILENO) && std::getenv("NO_COLOR") == nullptr;
    return has_colour;
}

void console_write(std::span<std::string_view const> parts)
{
    constexpr std::size_t most_parts = 16;
    iovec pieces[most_parts];
    int count = 0;
    for (std::string_view part : parts.first(std::min(parts.size(), most_parts)))
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    // A short write to the console is not worth a retry loop: there is
    // nowhere left to report that the report itself failed.
    while (writev(STDERR_FILENO, pieces, count) < 0 && errno == EINTR) {
    }
}

}  // namespace

void console_colour(int colour)
{
    // The sixteen DOS text colours; 8 to 15 are the bright ones.
    static constexpr char const* ansi[16] = {"30", "34", "32", "36", "31", "35", "33", "37",
                                              "90", "94", "92", "96", "91", "95", "93", "97"};
    if (console_has_colour()) {
        std::string_view const parts[] = {"\x1b[", ansi[colour & 15], "m"};
        console_write(parts);
    }
}

void console_line(std::initializer_list<std::string_view> parts)
{
    constexpr std::size_t most_parts = 15;
    std::string_view pieces[most_parts + 1];
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (count < most_parts)
            pieces[count++] = part;
    }
    pieces[count++] = "\n";
    console_write(std::span(pieces, count));
}

void console_reset()
{
    if (console_has_colour()) {
        std::string_view const parts[] = {"\x1b[0m"};
        console_write(parts);
    }
}

}  // namespace runtime
