// What the tests of moments inside a run use on Linux: strace to stretch a
// system call so that a moment lasts, setpriv to run as another user, and
// the BBS's own writes of the next caller's drop file.
#pragma once

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace test_support {

// The sample drop file as the BBS writes it for the next caller: the same
// size, another name.
inline std::string next_callers(std::string const& file = drop_file)
{
    std::string text = file;
    text.replace(text.find("JOHN\r\nDOE"), 9, "MARY\r\nROE");
    return text;
}

// Waits until the file at `path` holds `size` bytes (a run has written its
// temporary file in full), for at most 10 seconds.
inline void wait_until_size(std::filesystem::path const& path, std::uintmax_t size)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code no_file;
    while (std::filesystem::file_size(path, no_file) != size && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// What the BBS does: write the file beside it, then rename it into place;
// where `old_write_time`, with the time of the last write of the file it
// replaces.
inline void bbs_puts_in_place(std::filesystem::path const& drop_path, std::string const& bytes,
                              bool old_write_time = false)
{
    std::filesystem::path const beside = drop_path.parent_path() / "NEXT.NEW";
    write_file(beside, bytes);
    if (old_write_time)
        std::filesystem::last_write_time(beside, std::filesystem::last_write_time(drop_path));
    std::filesystem::rename(beside, drop_path);
}

// The command that runs the rest under strace, with each of `injections`
// (as "fsync:delay_enter=500000") made on the calls it names and, where
// `path` is given, only on calls that name that file; the calls it traces
// go to `log`.
inline std::vector<std::string> stretched(std::vector<std::string> const& injections, std::string const& path = "",
                                          std::string const& log = "/dev/null")
{
    // LeakSanitizer cannot work under ptrace: in a sanitized build it is off.
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o", log};
    if (!path.empty())
        command.insert(command.end(), {"-P", path});
    for (auto const& injection : injections)
        command.insert(command.end(), {"-e", "inject=" + injection});
    return command;
}

// The command that runs the rest as the user and group `id`, with no other groups.
inline std::vector<std::string> as_user(unsigned id)
{
    return {"setpriv", "--reuid=" + std::to_string(id), "--regid=" + std::to_string(id), "--clear-groups"};
}

// The users that run doors here: nobody, and daemon as a second one.
inline constexpr unsigned door_user = 65534;
inline constexpr unsigned other_user = 1;

// Why a test of moments inside a run cannot run here, or "". On CI a
// missing tool is a broken machine, not a reason to skip.
inline std::string cannot_stretch_calls(bool needs_root)
{
#ifdef _WIN32
    static_cast<void>(needs_root);
    return "strace and setpriv are Linux tools";
#else
    for (char const* tool : {"/usr/bin/strace", "/usr/bin/setpriv"}) {
        if (!std::filesystem::exists(tool))
            return std::string(tool) + " is missing (Debian: apt-get install strace util-linux)";
    }
    if (needs_root && geteuid() != 0)
        return "the test runs the program as other users, which takes root";
    return "";
#endif
}

#define REQUIRE_STRETCHED_CALLS(needs_root)                                                     \
    do {                                                                                        \
        if (std::string const why = test_support::cannot_stretch_calls(needs_root); !why.empty()) { \
            if (std::getenv("CI") != nullptr && why.find("missing") != std::string::npos)       \
                FAIL() << why;                                                                  \
            GTEST_SKIP() << why;                                                                \
        }                                                                                       \
    } while (false)

}  // namespace test_support
