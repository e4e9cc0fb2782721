// The run-time layer on POSIX systems (Linux, macOS, the BSDs).
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace runtime {

namespace {

[[noreturn]] void fail(std::string_view action, std::string_view name, int code = errno)
{
    throw error(action, name, std::strerror(code));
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

}  // namespace

input_file::input_file(std::string name, std::intptr_t handle)
    : name_(std::move(name)), handle_(handle), buffer_(new char[block_size])
{
}

input_file::input_file(input_file&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, -1)),
      buffer_(std::move(other.buffer_))
{
}

input_file::~input_file()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

std::string_view input_file::read()
{
    for (;;) {
        ssize_t const count = ::read(static_cast<int>(handle_), buffer_.get(), block_size);
        if (count >= 0)
            return {buffer_.get(), static_cast<std::size_t>(count)};
        if (errno != EINTR)
            fail("cannot read", name_);
    }
}

void input_file::close()
{
    int const fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0)
        fail("cannot close", name_);
}

input_file open_input(std::string_view dos_name)
{
    std::string name(dos_name);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Linux file systems know case where DOS does not, and doors there
        // often find their drop file as dorinfo1.def.
        auto const names = names_like(dos_name);
        if (names.size() > 1)
            throw error("cannot open", dos_name,
                        "several files match its name but for case: " + joined(names));
        if (names.empty())
            throw missing_file(dos_name, std::strerror(ENOENT));
        name = names.front();
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        fail("cannot open", name);
    input_file file(name, fd);

    struct stat status {};
    if (fstat(fd, &status) != 0)
        fail("cannot open", name);
    if (S_ISDIR(status.st_mode))
        fail("cannot open", name, EISDIR);
    return file;
}

output_file::output_file(std::string name, std::intptr_t handle)
    : name_(std::move(name)), handle_(handle)
{
}

output_file::output_file(output_file&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, -1))
{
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

void output_file::replace(const std::string& target)
{
    // The data must be on the disk before the rename is: otherwise a crash
    // soon after could leave the door file renamed into place but empty.
    int const fd = static_cast<int>(std::exchange(handle_, -1));
    if (fsync(fd) != 0) {
        int const code = errno;
        ::close(fd);
        fail("cannot flush", name_, code);
    }
    if (::close(fd) != 0)
        fail("cannot close", name_);
    // One rename replaces the door file: there is no moment without it.
    if (std::rename(name_.c_str(), target.c_str()) != 0)
        fail("cannot rename " + name_ + " to", target);
}

output_file create_output(std::string_view name, const input_file& like)
{
    std::string const path(name);
    // A file left at this name by an earlier run is removed rather than
    // opened, so that a link planted here can never redirect the write.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("cannot remove the old", path);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create", path);
    output_file file(path, fd);

    struct stat door {};
    if (fstat(static_cast<int>(like.handle_), &door) != 0)
        fail("cannot read the permissions of", like.name());
    // The door may run as another user than the BBS: keep who owns the file
    // where we may. Ownership goes first, as changing it can clear mode bits.
    if (door.st_uid != geteuid() || door.st_gid != getegid()) {
        if (fchown(fd, door.st_uid, door.st_gid) != 0)
            (void)fchown(fd, static_cast<uid_t>(-1), door.st_gid);
    }
    if (fchmod(fd, door.st_mode & 07777) != 0)
        fail("cannot set the permissions of", path);
    return file;
}

std::string system_command_tail(int argc, char** argv)
{
    std::string tail;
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
