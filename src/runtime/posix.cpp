// The run-time layer on POSIX systems (Linux, macOS, the BSDs): system calls
// only; what every system shares is in common.cpp.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr int most_links_followed = 40;

// The paths of the run's two files as the messages name them. Once the drop
// file's folder is the current one, each is opened by the name after the
// last slash.
std::string input_path;
std::string output_path;

// The temporary file this run holds and has not yet put in place, for the
// error stop and the signal handler; set by temp_file::create, cleared by
// temp_file::replace.
char const* volatile pending_name = nullptr;

// The drop file's folder, locked for the moments in which a run claims the
// temporary name or replaces the drop file, so that no two runs do either
// at once.
int folder = -1;

// Test builds let libfiu fail the calls that its fiu-run does not reach, and
// make a run pause where a test needs it slow.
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

void pause_point([[maybe_unused]] char const* point)
{
#ifdef RATELOK_FAILURE_POINTS
    if (fiu_fail(point) != 0) {
        long const milliseconds = reinterpret_cast<std::intptr_t>(fiu_failinfo());
        timespec const pause{milliseconds / 1000, milliseconds % 1000 * 1'000'000};
        nanosleep(&pause, nullptr);
    }
#endif
}

// The system's own text for an error.
std::string_view reason_for(int code) { return std::strerror(code); }

[[noreturn]] void fail(std::initializer_list<std::string_view> action, int code = errno)
{
    stop(action, reason_for(code));
}

std::string_view local_name(std::string_view path)
{
    std::size_t const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name after the last slash, as the system calls take it.
char const* local_path(std::string const& path) { return path.c_str() + (path.size() - local_name(path).size()); }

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
        fail({"cannot search the current directory for ", dos_name});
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
        fail({"cannot search the current directory for ", dos_name}, read_error);
    std::ranges::sort(names);
    return names;
}

// "A, B and C" as one line's part.
std::string listed(std::vector<std::string> const& names)
{
    std::string text;
    for (auto const& name : names)
        text.append(text.empty() ? "" : ", ").append(name);
    return text;
}

// What is at `path`, without following a link there; 0 or the error.
int look_at(char const* path, struct stat& status)
{
    return injected("ratelok/lstat") || lstat(path, &status) != 0 ? errno : 0;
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
            fail({"cannot follow the link ", link_path}, ELOOP);
        char target[PATH_MAX];
        ssize_t const size = injected("ratelok/readlink")
                                 ? -1
                                 : readlink(input_path.c_str(), target, sizeof target);
        if (size < 0)
            fail({"cannot follow the link ", link_path});
        if (static_cast<std::size_t>(size) == sizeof target)
            fail({"cannot follow the link ", link_path}, ENAMETOOLONG);
        std::string_view const to(target, static_cast<std::size_t>(size));
        input_path = (to.starts_with('/') ? std::string() : folder_of(input_path)).append(to);
        if (int const code = look_at(input_path.c_str(), status); code == ENOENT)
            stop({"cannot open ", link_path, ": it links to ", input_path, ", which does not exist"}, {});
        else if (code != 0)
            fail({"cannot open ", input_path}, code);
    }
    if (input_path != link_path && !same_but_for_case(local_name(input_path), dos_name))
        stop({"cannot follow the link ", link_path, ": it leads to ", input_path,
              ", which is not a drop file named ", dos_name},
             {});
}

// Only a regular file with no other name is a drop file: a FIFO would hang
// the run, a device would fill the disk, and a second hard link would keep
// the old content under its other name.
void require_drop_file(struct stat const& status)
{
    if (!S_ISREG(status.st_mode))
        stop({"cannot open ", input_path}, "not a regular file");
    if (status.st_nlink > 1)
        stop_on_hard_link(input_path);
}

// Opens the drop file at its name in the current folder; not blocking, so
// that a FIFO put there since cannot hang the open. drop_file::take looks
// at what was opened.
int open_drop_file()
{
    int const fd = ::open(local_path(input_path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail({"cannot open ", input_path});
    return fd;
}

long milliseconds_since(timespec const& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

// Whether `fd` can be locked, and locks it if so.
bool try_lock(int fd)
{
    for (;;) {
        if (!injected("ratelok/flock") && flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            fail({"cannot lock ", input_path});
    }
}

// The folder's lock is held for moments only, so a run waits for it.
void lock_folder()
{
    while (injected("ratelok/flock") || flock(folder, LOCK_EX) != 0) {
        if (errno != EINTR)
            fail({"cannot lock ", input_path});
    }
}

void unlock_folder() { flock(folder, LOCK_UN); }

// Hang-ups, Ctrl-C and the BBS's own stop request end a run; the signals
// are held back while the drop file is being replaced, so that a replace
// once begun is finished.
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGTERM};

void hold_stop_signals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : stop_signals)
        sigaddset(&signals, signal);
    sigprocmask(how, &signals, nullptr);
}

extern "C" void on_stop_signal(int signal)
{
    int const saved = errno;
    if (char const* name = pending_name) {
        pending_name = nullptr;
        unlink(name);
    }
    report_stopped_by(signal == SIGHUP ? "a hang-up (SIGHUP)"
                      : signal == SIGINT ? "Ctrl-C (SIGINT)"
                                         : "SIGTERM");
    errno = saved;
    // The handler was reset to the system's: the run ends as stopped by it.
    raise(signal);
}

// Swaps the files at two names in one step where the file system can:
// 0, the error, or ENOSYS where it cannot.
int exchange(char const* one, char const* other)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (injected("ratelok/renameat2") || renameat2(AT_FDCWD, one, AT_FDCWD, other, RENAME_EXCHANGE) != 0)
        return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP ? ENOSYS : errno;
    return 0;
#else
    (void)one;
    (void)other;
    return ENOSYS;
#endif
}

}  // namespace

void prepare_process()
{
    // A program started with standard output or error closed would otherwise
    // open its files there, and write its messages into them.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF
            && ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            std::_Exit(failed);
    }
    // Under a file-size limit, a write that reaches it then fails with EFBIG
    // and is reported, instead of the signal ending the run unexplained. A
    // console that has gone (a logger that ended) loses the lines, not the
    // status.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal : stop_signals) {
        struct sigaction stopping {};
        stopping.sa_handler = on_stop_signal;
        stopping.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&stopping.sa_mask);
        struct sigaction before {};
        // A signal the shell has the program ignore (as for a run started
        // in the background) stays ignored.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &stopping, nullptr);
    }
    set_handlers();
}

void end(exit_status status) { std::exit(status); }

drop_file drop_file::open(std::string_view dos_name, std::string_view advice_when_missing)
{
    input_path = dos_name;
    struct stat status {};
    if (int const code = look_at(input_path.c_str(), status); code == ENOENT) {
        // Linux file systems know case where DOS does not, and doors there
        // often find their drop file as dorinfo1.def.
        auto const names = names_like(dos_name);
        if (names.size() > 1)
            stop({"cannot open ", dos_name}, "several files match its name but for case: " + listed(names));
        if (names.empty())
            stop({"cannot open ", dos_name}, reason_for(ENOENT), {advice_when_missing});
        input_path = names.front();
        if (int const again = look_at(input_path.c_str(), status); again != 0)
            fail({"cannot open ", input_path}, again);
    } else if (code != 0) {
        fail({"cannot open ", input_path}, code);
    }
    follow_links(dos_name, status);
    require_drop_file(status);

    // From here on every name is one of the drop file's folder.
    if (std::string const path = folder_of(input_path); !path.empty() && chdir(path.c_str()) != 0)
        fail({"cannot enter the folder of ", input_path});
    return drop_file(input_path, open_drop_file());
}

void drop_file::take(std::intptr_t handle)
{
    handle_ = handle;
    // What was opened, not what was at the name a moment before.
    struct stat status {};
    if (injected("ratelok/fstat") || fstat(static_cast<int>(handle_), &status) != 0)
        fail({"cannot open ", name_});
    require_drop_file(status);
    attributes_ = status.st_mode;
    identity_[0] = status.st_dev;
    identity_[1] = status.st_ino;
    identity_[2] = static_cast<std::uint64_t>(status.st_size);
    identity_[3] = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000u
                   + static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

drop_file::~drop_file() { close(); }

std::string_view drop_file::read()
{
    for (;;) {
        ssize_t const count = ::read(static_cast<int>(handle_), block, block_size);
        if (count >= 0)
            return {block, static_cast<std::size_t>(count)};
        if (errno != EINTR)
            fail({"cannot read ", name_});
    }
}

bool drop_file::is_at(std::string_view name) const
{
    // The time of the last change tells a file the BBS wrote anew in place;
    // a rename changes no file's time of change.
    struct stat status {};
    std::string const path(name);
    if (int const code = look_at(path.c_str(), status); code == ENOENT)
        return false;
    else if (code != 0)
        fail({"cannot look at ", name}, code);
    return status.st_dev == identity_[0] && status.st_ino == identity_[1]
           && static_cast<std::uint64_t>(status.st_size) == identity_[2]
           && static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000u
                      + static_cast<std::uint64_t>(status.st_mtim.tv_nsec)
                  == identity_[3];
}

void drop_file::open_again()
{
    close();
    take(open_drop_file());
}

void drop_file::close()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
    handle_ = -1;
}

temp_file temp_file::create(std::string_view dos_name, drop_file& beside)
{
    output_path = folder_of(input_path).append(dos_name);
    char const* const name = local_path(output_path);
    folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        fail({"cannot lock ", beside.name()});

    // The run that holds the temporary name holds a lock on the file there
    // until it ends. Runs claim the name one at a time, with the folder
    // locked: a file at the name that no run holds is stale, and goes.
    timespec waiting_since{};
    clock_gettime(CLOCK_MONOTONIC, &waiting_since);
    long pause_ms = 1;
    int fd = -1;
    for (;;) {
        lock_folder();
        struct stat left {};
        bool held = false;
        if (lstat(name, &left) == 0) {
            if (S_ISREG(left.st_mode)) {
                int const other = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                held = other >= 0 && !try_lock(other);
                if (other >= 0)
                    ::close(other);
            }
            // Removed rather than opened, so that a link planted here can
            // never redirect the write.
            if (!held && unlink(name) != 0)
                fail({"cannot remove the old ", output_path});
        }
        if (!held) {
            fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                fail({"cannot create ", output_path});
            pending_name = name;
            if (!try_lock(fd))
                fail({"cannot lock ", beside.name()}, EWOULDBLOCK);
            unlock_folder();
            break;
        }
        unlock_folder();
        if (milliseconds_since(waiting_since) >= most_milliseconds_waiting)
            stop_after_waiting(beside.name());
        timespec const pause{0, pause_ms * 1'000'000};
        nanosleep(&pause, nullptr);
        pause_ms = std::min(pause_ms * 2, 20L);
    }
    // The run that had the turn before may have replaced the drop file.
    if (!beside.is_at(local_name(beside.name())))
        beside.open_again();

    struct stat drop_file {};
    if (fstat(static_cast<int>(beside.handle()), &drop_file) != 0)
        fail({"cannot read the permissions of ", beside.name()});
    // The door may run as another user than the BBS: keep who owns the file
    // where we may. Ownership goes first, as changing it can clear mode bits.
    // Where neither owner nor group may be given, the run's own stay.
    if (drop_file.st_uid != geteuid() || drop_file.st_gid != getegid()) {
        bool const owned = fchown(fd, drop_file.st_uid, drop_file.st_gid) == 0
                           || fchown(fd, static_cast<uid_t>(-1), drop_file.st_gid) == 0;
        static_cast<void>(owned);
    }
    if (fchmod(fd, drop_file.st_mode & 07777) != 0)
        fail({"cannot set the permissions of ", output_path});
    int const writing = dup(fd);
    if (writing < 0)
        fail({"cannot create ", output_path});
    return temp_file(output_path, writing, fd);
}

temp_file::temp_file(std::string_view name, std::intptr_t handle, std::intptr_t turn)
    : name_(name), handle_(handle), turn_(turn)
{
}

temp_file::~temp_file()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

void temp_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const count = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fail({"cannot write ", name_}, count < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

bool temp_file::replace(drop_file& target)
{
    pause_point("ratelok/slow_flush");
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the drop file renamed into place but empty.
    int const fd = static_cast<int>(std::exchange(handle_, -1));
    if (fsync(fd) != 0) {
        int const code = errno;
        ::close(fd);
        fail({"cannot flush ", name_}, code);
    }
    if (::close(fd) != 0)
        fail({"cannot close ", name_});

    // The file at the drop file's name must still be the one read: the BBS
    // may have put the next caller's there meanwhile. Where the file system
    // can swap two names in one step, the check comes after the swap, so no
    // moment lies between them; the swap goes back if it took the wrong file.
    hold_stop_signals(SIG_BLOCK);
    lock_folder();
    std::string const to(local_name(target.name()));
    std::string const from(local_name(name_));
    if (int const code = exchange(from.c_str(), to.c_str()); code == 0) {
        if (target.is_at(from)) {
            pending_name = nullptr;
            // The old drop file, now at the temporary name. Should it stay,
            // the next run removes it.
            unlink(from.c_str());
            return true;
        }
        if (exchange(from.c_str(), to.c_str()) != 0) {
            // The BBS's new file stands at the temporary name: it must stay.
            int const again = errno;
            pending_name = nullptr;
            stop({"cannot put back ", target.name(), " as the BBS wrote it during the rewrite; it is ", name_},
                 reason_for(again));
        }
    } else if (code != ENOSYS) {
        fail({"cannot rename ", name_, " to ", target.name()}, code);
    } else if (target.is_at(to)) {
        // One rename replaces the drop file: there is no moment without it.
        if (std::rename(from.c_str(), to.c_str()) != 0)
            fail({"cannot rename ", name_, " to ", target.name()});
        pending_name = nullptr;
        return true;
    }
    start_again(target);
    unlock_folder();
    hold_stop_signals(SIG_UNBLOCK);
    return false;
}

void temp_file::start_again(drop_file& target)
{
    target.open_again();
    int const fd = dup(static_cast<int>(turn_));
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        fail({"cannot empty ", name_});
    handle_ = fd;
}

void discard_pending_output()
{
    // POSIX removes a name that is still open; the end of the run closes it.
    // A signal now would remove it a second time, perhaps another run's.
    hold_stop_signals(SIG_BLOCK);
    if (char const* name = pending_name) {
        pending_name = nullptr;
        unlink(name);
    }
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
    constexpr std::size_t most_parts = 17;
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

void console_parts(std::string_view const* parts, std::size_t count)
{
    constexpr std::size_t most_parts = 16;
    std::string_view pieces[most_parts + 1];
    std::size_t const used = std::min(count, most_parts);
    std::copy(parts, parts + used, pieces);
    pieces[used] = "\n";
    console_write(std::span(pieces, used + 1));
}

void console_reset()
{
    if (console_has_colour()) {
        std::string_view const parts[] = {"\x1b[0m"};
        console_write(parts);
    }
}

}  // namespace runtime
