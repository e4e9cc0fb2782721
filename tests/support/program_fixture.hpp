// What every test of the built programs starts from: one node's program,
// its pair of files, a scratch directory to run it in, and the ways the
// systems differ for the tests.
#pragma once

#include "programs.hpp"
#include "support/dosbox.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

inline void PrintTo(program const& p, std::ostream* out) { *out << p.path; }

namespace test_support {

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// DOS and Windows end a line with CR LF.
inline std::string const eol = on_windows || on_dos ? "\r\n" : "\n";

// Why a test of what only POSIX systems have (or let the tests see) cannot
// run here, or "" on POSIX.
inline std::string not_on_posix(std::string_view on_windows_reason, std::string_view on_dos_reason = {})
{
    if (on_windows)
        return std::string(on_windows_reason) + " on Windows";
    if (on_dos)
        return std::string(on_dos_reason.empty() ? on_windows_reason : on_dos_reason) + " on DOS";
    return "";
}

#define POSIX_ONLY(...)                                                   \
    if (std::string const why = test_support::not_on_posix(__VA_ARGS__); \
        !why.empty())                                                     \
    GTEST_SKIP() << why

// The programs' names in the test names, as "RATELOK1_COM".
inline std::string program_test_name(testing::TestParamInfo<program> const& info) { return info.param.name; }

class program_fixture : public testing::TestWithParam<program> {
public:
    // A name or message with the node's digit in place of '#'.
    std::string numbered(std::string text) const { return for_node(std::move(text), GetParam().digit); }
    std::string drop_name() const { return numbered("DORINFO#.DEF"); }
    std::string temp_name() const { return numbered("DORINFO#.TMP"); }
    std::string program_name() const { return numbered("RATELOK#"); }
    std::string lock_name() const { return numbered("DORINFO#.LCK"); }
    std::filesystem::path drop_path() const { return scratch / drop_name(); }
    std::filesystem::path temp() const { return scratch / temp_name(); }

    // What a folder holds once a run has taken its turn there: `names` and
    // the lock file, which stays (DOS, which runs one program at a time,
    // takes no turns).
    std::vector<std::string> and_lock_file(std::vector<std::string> names) const
    {
        if (!on_dos)
            return with_lock_file(std::move(names), GetParam().digit);
        std::ranges::sort(names);
        return names;
    }

    // Runs the program with `arguments`, in the scratch directory unless
    // extra.directory says otherwise, or with extra.raw_command_line as the
    // command tail where the system hands a program its command line whole.
    outcome run(std::vector<std::string> const& arguments, launch extra = {}) const
    {
        if (on_dos && extra.raw_command_line)
            extra.command = dosbox_command_with_tail(GetParam(), *extra.raw_command_line);
        else
            extra.command = command_of(GetParam());
        extra.command.insert(extra.command.end(), arguments.begin(), arguments.end());
        if (extra.directory.empty())
            extra.directory = scratch.path();
        return test_support::run(extra);
    }

    scratch_directory scratch;
};

}  // namespace test_support
