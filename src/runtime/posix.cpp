// The run-time layer on Linux: its system calls, one primitive each, in the
// order of system.hpp. It builds on Linux only (the lock is Linux's open
// file description lock; the times are Linux's st_mtim and st_ctim; a fresh
// look is statx's). What the primitives are used for is decided in
// the run's file handling (files.hpp).
#include "runtime/system.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifdef RATELOK_FAILURE_POINTS
#include <fiu.h>
#endif

namespace runtime::system {

namespace {

constexpr std::size_t block_size = 512 * 1024;
// Aligned for reads that bypass the cache (open_to_read_afresh).
alignas(4096) char block[block_size];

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

error last_error() { return static_cast<error>(errno); }

// Hang-ups, Ctrl-C and the BBS's own stop request end a run.
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t stop_signal_set()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : stop_signals)
        sigaddset(&signals, signal);
    return signals;
}

stop_report report_stop;

extern "C" void on_stop_signal(int signal)
{
    int const saved = errno;
    report_stop(signal == SIGHUP ? "a hang-up (SIGHUP)" : signal == SIGINT ? "Ctrl-C (SIGINT)" : "SIGTERM");
    // The handler was reset to the system's: the run ends as stopped by it.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    errno = saved;
}

std::uint64_t nanoseconds(timespec const& time)
{
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

void describe(struct stat const& file, file_status& status)
{
    status.type = S_ISREG(file.st_mode)   ? file_status::kind::regular
                  : S_ISLNK(file.st_mode) ? file_status::kind::link
                                          : file_status::kind::other;
    status.links = static_cast<std::uint32_t>(file.st_nlink);
    status.id = {.device = file.st_dev, .file = file.st_ino};
    status.size = static_cast<std::uint64_t>(file.st_size);
    status.written = nanoseconds(file.st_mtim);
    status.changed = nanoseconds(file.st_ctim);
    status.owner = file.st_uid;
    status.group = file.st_gid;
    status.permissions = file.st_mode & 07777;
    status.attributes = 0;
}

DIR* listing = nullptr;

}  // namespace

// The process.

std::string_view prepare(stop_report stopped)
{
    report_stop = stopped;
    // A program started with standard output or error closed would otherwise
    // open its files there, and write its messages into them.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF
            && ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            std::_Exit(1);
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
        stopping.sa_flags = SA_RESETHAND;
        // The others wait while one is handled.
        stopping.sa_mask = stop_signal_set();
        struct sigaction before {};
        // A signal the shell has the program ignore (as for a run started
        // in the background) stays ignored.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &stopping, nullptr);
    }
    return {};
}

void end(int status) { std::exit(status); }

std::string_view command_tail(int argc, char** argv)
{
    static std::string tail;
    static bool joined = false;
    for (int i = 1; i < argc && !joined; ++i)
        tail.append(i > 1 ? " " : "").append(argv[i]);
    joined = true;
    return tail;
}

std::string_view called_name(int argc, char** argv)
{
    // As a shell names it: the link's name, where the program is a link.
    std::string_view const path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    return path.substr(path.find_last_of('/') + 1);
}

std::string_view reason(error code) { return std::strerror(static_cast<int>(code)); }

bool is_missing(error code) { return code == ENOENT; }
// A file is renamed over and removed here however it is open.
bool is_busy(error) { return false; }
// What a call answers where the file system cannot do what it asks (a swap,
// a folder's flush on some FUSE file systems).
bool is_unsupported(error code) { return code == ENOSYS || code == EINVAL || code == ENOTSUP; }  // ENOTSUP: EOPNOTSUPP too
bool is_refused(error code) { return code == EACCES || code == EPERM; }
// NFS answers EAGAIN, SMB EACCES.
bool is_held(error code) { return code == EAGAIN || code == EACCES; }
// What an SMB client answers an open afresh with (open_to_read_afresh)
// while it still holds a closed file's handle.
bool is_closing(error code) { return code == EINVAL; }
bool is_taken(error code) { return code == EEXIST; }

void hold_stops()
{
    sigset_t const signals = stop_signal_set();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

void release_stops()
{
    sigset_t const signals = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

std::uint64_t milliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanoseconds(now) / 1'000'000;
}

void pause(unsigned milliseconds)
{
    timespec const time{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
    nanosleep(&time, nullptr);
}

// Names.

error look_at(char const* name, file_status& status)
{
    struct stat file {};
    if (injected("ratelok/lstat") || lstat(name, &file) != 0)
        return last_error();
    describe(file, status);
    return 0;
}

error read_link(char const* name, char* into, std::size_t size, std::size_t& length)
{
    ssize_t const count = injected("ratelok/readlink") ? -1 : readlink(name, into, size);
    if (count < 0)
        return last_error();
    if (static_cast<std::size_t>(count) == size)
        return ENAMETOOLONG;
    length = static_cast<std::size_t>(count);
    return 0;
}

error enter_folder(char const* path) { return chdir(path) == 0 ? 0 : last_error(); }

error open_listing()
{
    listing = opendir(".");
    return listing == nullptr ? last_error() : 0;
}

error next_name(std::string_view& name)
{
    // readdir tells its end from a failure only through errno.
    errno = 0;
    dirent const* const entry = readdir(listing);
    if (entry == nullptr) {
        name = {};
        return last_error();
    }
    name = entry->d_name;
    return 0;
}

void close_listing()
{
    closedir(listing);
    listing = nullptr;
}

// Open files.

error open_to_read(char const* name, handle& file)
{
    // Not blocking, so that a FIFO put at the name cannot hang the open.
    int const fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    file = fd;
    return fd < 0 ? last_error() : 0;
}

error open_to_read_afresh(char const* name, bool again, handle& file)
{
    // O_DIRECT: read from the server. An SMB client keeps a closed file's
    // handle open a while (closetimeo) and gives it to the next open of the
    // same name with the same flags, whatever file the name now leads to:
    // O_DSYNC, which changes nothing for a read, keeps a look again from the
    // handle of the open that read the file. A file system that cannot read
    // so reads as it can.
    int const flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (again ? O_DSYNC : 0);
    int fd = ::open(name, flags | O_DIRECT);
    if (fd < 0 && errno == EINVAL)
        fd = ::open(name, flags);
    file = fd;
    return fd < 0 ? last_error() : 0;
}

error open_to_write(char const* name, handle& file)
{
    // Not blocking: a FIFO put at the name fails the open instead of holding
    // it (and the run's turn) until some reader comes.
    int const fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    file = fd;
    return fd < 0 ? last_error() : 0;
}

error create_new(char const* name, std::uint32_t, handle& file)
{
    int const fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    file = fd;
    return fd < 0 ? last_error() : 0;
}

error give_owner(handle file, std::uint32_t owner, std::uint32_t group)
{
    return fchown(static_cast<int>(file), owner, group) == 0 ? 0 : last_error();
}

error give_permissions(handle file, std::uint32_t permissions)
{
    if (injected("ratelok/fchmod"))
        return last_error();
    return fchmod(static_cast<int>(file), permissions) == 0 ? 0 : last_error();
}

error create_lock_file(char const* name, handle& file)
{
    if (injected("ratelok/create_lock")) {
        file = no_handle;
        return last_error();
    }
    int const fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    file = fd;
    return fd < 0 ? last_error() : 0;
}

error open_lock_file(char const* name, handle& file)
{
    // Opened to read and write, a FIFO at the name opens at once: Linux
    // waits for no other end.
    int const fd = ::open(name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    file = fd;
    return fd < 0 ? last_error() : 0;
}

bool may_give_any_owner() { return geteuid() == 0; }

std::uint32_t this_user() { return geteuid(); }

error status_of(handle file, file_status& status)
{
    struct stat opened {};
    if (injected("ratelok/fstat") || fstat(static_cast<int>(file), &opened) != 0)
        return last_error();
    describe(opened, status);
    return 0;
}

error what_file_system(handle file, file_system& kind)
{
    // A network share's or a FUSE file system's numbers may belong to the
    // name rather than the file, and its sizes and times come from a cache.
    static constexpr unsigned long shares[] = {
        FUSE_SUPER_MAGIC, NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,  0xff534d42 /* CIFS */, 0xfe534d42 /* SMB2 */,
        V9FS_MAGIC,       CEPH_SUPER_MAGIC, AFS_SUPER_MAGIC,  AFS_FS_MAGIC,          CODA_SUPER_MAGIC,
    };
    struct statfs mounted {};
    if (fstatfs(static_cast<int>(file), &mounted) != 0)
        return last_error();
    auto const type = static_cast<unsigned long>(mounted.f_type);
    kind.identifies_files = std::ranges::find(shares, type) == std::end(shares);
    kind.journals_names = type != MSDOS_SUPER_MAGIC && type != EXFAT_SUPER_MAGIC;
    return 0;
}

error read(handle file, std::string_view& bytes)
{
    for (;;) {
        ssize_t const count = ::read(static_cast<int>(file), block, block_size);
        if (count >= 0) {
            bytes = {block, static_cast<std::size_t>(count)};
            return 0;
        }
        if (errno != EINTR)
            return last_error();
    }
}

error write(handle file, std::string_view bytes, std::size_t& written)
{
    written = 0;
    ssize_t const count = ::write(static_cast<int>(file), bytes.data(), bytes.size());
    if (count < 0)
        return errno == EINTR ? 0 : last_error();
    // Nothing written, and no error: the disk can take no more.
    if (count == 0)
        return ENOSPC;
    written = static_cast<std::size_t>(count);
    return 0;
}

error empty(handle file) { return ftruncate(static_cast<int>(file), 0) == 0 ? 0 : last_error(); }

error flush(handle file)
{
    pause_point("ratelok/slow_flush");
    return fsync(static_cast<int>(file)) == 0 ? 0 : last_error();
}

error close(handle file) { return ::close(static_cast<int>(file)) == 0 ? 0 : last_error(); }

error lock(handle file)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (injected("ratelok/lock") || fcntl(static_cast<int>(file), F_OFD_SETLK, &whole) != 0)
        return last_error();
    return 0;
}

error lock_holder(handle file, std::string_view& holder)
{
    // An open file description lock names no process (/proc/locks gives
    // -1): the descriptor that holds it shows it among its fdinfo, as the
    // file's device and inode.
    holder = {};
    struct stat locked {};
    if (fstat(static_cast<int>(file), &locked) != 0)
        return last_error();
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, " %02x:%02x:%llu ", major(locked.st_dev), minor(locked.st_dev),
                  static_cast<unsigned long long>(locked.st_ino));
    DIR* const processes = opendir("/proc");
    if (processes == nullptr)
        return last_error();
    static char found[320];
    char path[640];
    char text[4096];
    for (dirent const* process; holder.empty() && (process = readdir(processes)) != nullptr;) {
        if (process->d_name[0] < '1' || process->d_name[0] > '9')
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/fdinfo", process->d_name);
        DIR* const descriptors = opendir(path);
        if (descriptors == nullptr)
            continue;
        for (dirent const* descriptor; holder.empty() && (descriptor = readdir(descriptors)) != nullptr;) {
            std::snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", process->d_name, descriptor->d_name);
            int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ssize_t const count = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            if (count <= 0)
                continue;
            text[count] = '\0';
            char const* const lock = std::strstr(text, "lock:");
            if (lock == nullptr || std::strstr(lock, wanted) == nullptr)
                continue;
            char name[32] = "";
            std::snprintf(path, sizeof path, "/proc/%s/comm", process->d_name);
            if (int const comm = ::open(path, O_RDONLY | O_CLOEXEC); comm >= 0) {
                ssize_t const length = ::read(comm, name, sizeof name - 1);
                ::close(comm);
                name[length > 0 ? length - 1 : 0] = '\0';  // without its line end
            }
            int const size = std::snprintf(found, sizeof found, "process %s (%s)", process->d_name, name);
            holder = {found, static_cast<std::size_t>(std::min<int>(size, sizeof found - 1))};
        }
        closedir(descriptors);
    }
    closedir(processes);
    return 0;
}

void this_boot(boot_id& boot)
{
    std::memset(boot, 0, sizeof boot);
    // Linux names each boot with a random UUID: 36 characters and a newline.
    int const file = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    char text[40];
    ssize_t const count = ::read(file, text, sizeof text);
    ::close(file);
    std::size_t digits = 0;
    for (ssize_t at = 0; at < count && digits < 2 * sizeof boot; ++at) {
        char const c = text[at];
        int const value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0)
            continue;
        boot[digits / 2] = static_cast<unsigned char>(boot[digits / 2] << 4 | value);
        ++digits;
    }
}

error read_record(handle file, char* into, std::size_t size, std::size_t& got)
{
    got = 0;
    ssize_t const count = pread(static_cast<int>(file), into, size, 0);
    if (count < 0)
        return last_error();
    got = static_cast<std::size_t>(count);
    return 0;
}

error write_record(handle file, std::string_view bytes)
{
    if (injected("ratelok/write_record"))
        return last_error();
    ssize_t const count = pwrite(static_cast<int>(file), bytes.data(), bytes.size(), 0);
    if (count < 0)
        return last_error();
    return static_cast<std::size_t>(count) == bytes.size() ? 0 : ENOSPC;
}

error look_afresh(char const* name, file_status& status)
{
    // A share answers a look from its caches for a while (NFS keeps a
    // folder's names and attributes for 30 seconds and more): asked to
    // sync, the client asks the server of the folder, and so learns whether
    // its names still lead where they did. The file at the name is then
    // looked at as anywhere.
    struct statx folder {};
    if (statx(AT_FDCWD, ".", AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &folder) != 0)
        return last_error();
    return look_at(name, status);
}

error remove(char const* name) { return unlink(name) == 0 ? 0 : last_error(); }

error rename(char const* from, char const* to) { return std::rename(from, to) == 0 ? 0 : last_error(); }

error rename_to_free(char const* from, char const* to)
{
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : last_error();
}

error exchange(char const* one, char const* other)
{
    if (injected("ratelok/renameat2") || renameat2(AT_FDCWD, one, AT_FDCWD, other, RENAME_EXCHANGE) != 0)
        return last_error();
    return 0;
}

error flush_folder()
{
    if (injected("ratelok/flush_folder"))
        return last_error();
    int const folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return last_error();
    error const code = fsync(folder) == 0 ? 0 : last_error();
    ::close(folder);
    return code;
}

error flush_file_system(handle beside) { return syncfs(static_cast<int>(beside)) == 0 ? 0 : last_error(); }

namespace {

// `parts` in one write to `fd`, and where `line`, a line end after them. A
// short write to the console or to standard output is not worth a retry
// loop: there is nowhere left to report that the report itself failed.
void write_parts(int fd, std::string_view const* parts, std::size_t count, bool line)
{
    constexpr std::size_t most_parts = 16;
    iovec pieces[most_parts + 1];
    std::size_t used = 0;
    for (; used < std::min(count, most_parts); ++used)
        pieces[used] = {const_cast<char*>(parts[used].data()), parts[used].size()};
    if (line)
        pieces[used++] = {const_cast<char*>("\n"), 1};
    while (writev(fd, pieces, static_cast<int>(used)) < 0 && errno == EINTR) {
    }
}

}  // namespace

void output_parts(std::string_view const* parts, std::size_t count)
{
    write_parts(STDOUT_FILENO, parts, count, true);
}

// The console.

namespace {

bool console_has_colour()
{
    static bool const has_colour = isatty(STDERR_FILENO) && std::getenv("NO_COLOR") == nullptr;
    return has_colour;
}

}  // namespace

void console_parts(std::string_view const* parts, std::size_t count)
{
    write_parts(STDERR_FILENO, parts, count, true);
}

void console_colour(int colour)
{
    // The sixteen DOS text colours; 8 to 15 are the bright ones.
    static constexpr char const* ansi[16] = {"30", "34", "32", "36", "31", "35", "33", "37",
                                              "90", "94", "92", "96", "91", "95", "93", "97"};
    if (console_has_colour()) {
        std::string_view const parts[] = {"\x1b[", ansi[colour & 15], "m"};
        write_parts(STDERR_FILENO, parts, 3, false);
    }
}

void console_reset()
{
    if (console_has_colour()) {
        std::string_view const parts[] = {"\x1b[0m"};
        write_parts(STDERR_FILENO, parts, 1, false);
    }
}

}  // namespace runtime::system
