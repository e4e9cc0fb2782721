// The built programs under injected system-call failures (libfiu's fiu-run):
// whatever fails, the drop file is the old one or the whole new one.
#include "programs.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::string const& old_drop_file = drop_file;
std::string const new_drop_file = with_speed_line("19200 BAUD,N,8,1");
std::string const stale_temp_file = "left by a run that was cut short\r\n";

// libfiu works on POSIX systems only. On CI a missing fiu-run is a broken
// machine, not a reason to skip.
#ifdef _WIN32
#define REQUIRE_FIU_RUN() GTEST_SKIP() << "libfiu injects failures on POSIX systems only"
#else
#define REQUIRE_FIU_RUN()                                                                \
    do {                                                                                 \
        if (*fiu_run == '\0') {                                                          \
            if (!failures_injectable)                                                    \
                GTEST_SKIP() << "libfiu cannot reach the calls of programs for another " \
                                "system, run by an emulator";                            \
            if (std::getenv("CI") != nullptr)                                            \
                FAIL() << "fiu-run not found";                                           \
            GTEST_SKIP() << "fiu-run not found (Debian: apt-get install fiu-utils)";     \
        }                                                                                \
    } while (false)
#endif

// The first node's twin with libfiu's failure points.
program const& injectable = [] () -> program const& {
    for (auto const& p : programs) {
        if (p.failure_points)
            return p;
    }
    return programs[0];
}();

// A name or message with the node's digit in place of '#'.
std::string for_node(std::string text)
{
    for (char& c : text) {
        if (c == '#')
            c = static_cast<char>('0' + injectable.digit);
    }
    return text;
}

std::string const drop_name = for_node("DORINFO#.DEF");
std::string const temp_name = for_node("DORINFO#.TMP");

outcome run_with_faults(scratch_directory const& scratch, std::vector<std::string> const& controls,
                        std::string const& rate)
{
    // libfiu's own preload library leaks a little, which LeakSanitizer would
    // report (and, with writes failing, try to report for ever) in the
    // sanitizer build. Other builds ignore the setting.
    launch what{.command = {fiu_run, "-x", "-f", ""},
                .directory = scratch.path(),
                .environment = {{"ASAN_OPTIONS", "detect_leaks=0"}}};
    for (auto const& control : controls) {
        what.command.push_back("-c");
        what.command.push_back(control);
    }
    what.command.push_back(injectable.path);
    what.command.push_back(rate);
    return run(what);
}

// Where the drop file is found.
enum class drop_file_at { its_name, lower_case_name, link_to_another_folder };

struct fault_case {
    char const* name;
    char const* control;  // the failure point that fails
    int errno_value;      // fixed, so that no injected EINTR asks for an endless retry
    char const* console;  // the error line after the program's name; '#' is the node's digit
    bool stale_temp = false;  // a temporary file from an earlier run is there, and must stay
    drop_file_at drop_file = drop_file_at::its_name;
};

void PrintTo(fault_case const& c, std::ostream* out) { *out << c.name; }

fault_case const fault_cases[] = {
    {"open", "posix/io/oc/open", 24, "cannot open DORINFO#.DEF: Too many open files"},
    {"read", "posix/io/rw/read", 5, "cannot read DORINFO#.DEF: Input/output error"},
    {"write", "posix/io/rw/write", 28, "cannot write DORINFO#.TMP: No space left on device"},
    {"fsync", "posix/io/sync/fsync", 5, "cannot flush DORINFO#.TMP: Input/output error"},
    {"close", "posix/io/oc/close", 5, "cannot close DORINFO#.TMP: Input/output error"},
    {"rename", "posix/io/dir/rename", 18,
     "cannot rename DORINFO#.TMP to DORINFO#.DEF: Invalid cross-device link"},
    // A drop file that vanished under the rename is no sign of a wrong folder.
    {"rename_finding_no_file", "posix/io/dir/rename", 2,
     "cannot rename DORINFO#.TMP to DORINFO#.DEF: No such file or directory"},
    {"unlink_of_a_stale_temporary_file", "posix/io/dir/unlink", 16,
     "cannot remove the old DORINFO#.TMP: Device or resource busy", true},
    {"malloc", "libc/mm/malloc", 12, "out of memory", false, drop_file_at::lower_case_name},
    {"opendir_in_search_of_the_name", "posix/io/dir/opendir", 24,
     "cannot search the current directory for DORINFO#.DEF: Too many open files", false,
     drop_file_at::lower_case_name},
    {"readdir_in_search_of_the_name", "posix/io/dir/readdir", 5,
     "cannot search the current directory for DORINFO#.DEF: Input/output error", false,
     drop_file_at::lower_case_name},
    {"lock", "ratelok/flock", 37, "cannot lock DORINFO#.DEF: No locks available"},
    {"looking_at_the_name", "ratelok/lstat", 13, "cannot open DORINFO#.DEF: Permission denied"},
    {"looking_at_the_opened_file", "ratelok/fstat", 5, "cannot open DORINFO#.DEF: Input/output error"},
    {"reading_a_link", "ratelok/readlink", 5,
     "cannot follow the link DORINFO#.DEF: Input/output error", false,
     drop_file_at::link_to_another_folder},
};

class single_fault : public testing::TestWithParam<fault_case> {};

TEST_P(single_fault, leaves_the_old_drop_file_and_no_temporary_file_and_says_what_failed)
{
    REQUIRE_FIU_RUN();
    auto const& c = GetParam();
#ifdef RATELOK_SANITIZE
    if (std::string_view(c.control) == "libc/mm/malloc")
        GTEST_SKIP() << "AddressSanitizer brings its own malloc, which libfiu cannot make fail";
#endif
    scratch_directory scratch;
    fs::path drop_path = scratch / drop_name;
    fs::path temp = scratch / temp_name;
    switch (c.drop_file) {
    case drop_file_at::its_name:
        break;
    case drop_file_at::lower_case_name:
        drop_path = scratch / for_node("dorinfo#.def");
        break;
    case drop_file_at::link_to_another_folder:
        fs::create_directory(scratch / "node");
        fs::create_symlink("node/" + drop_name, drop_path);
        drop_path = scratch / "node" / drop_name;
        temp = scratch / "node" / temp_name;
        break;
    }
    write_file(drop_path, old_drop_file);
    if (c.stale_temp)
        write_file(temp, stale_temp_file);

    auto const result = run_with_faults(
        scratch, {"enable name=" + std::string(c.control) + ",failinfo=" + std::to_string(c.errno_value)},
        "19200");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, for_node("RATELOK#: " + std::string(c.console) + "\n"));
    EXPECT_EQ(read_file(drop_path), old_drop_file);
    if (c.stale_temp) {
        EXPECT_EQ(read_file(temp), stale_temp_file);
    } else {
        EXPECT_FALSE(fs::exists(temp)) << read_file(temp);
    }
    if (c.drop_file == drop_file_at::link_to_another_folder) {
        EXPECT_TRUE(fs::is_symlink(scratch / drop_name));
    }
}

INSTANTIATE_TEST_SUITE_P(fault, single_fault, testing::ValuesIn(fault_cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(fault, short_reads_and_writes_still_give_the_whole_new_file)
{
    REQUIRE_FIU_RUN();
    for (char const* control : {"posix/io/rw/read/reduce", "posix/io/rw/write/reduce"}) {
        scratch_directory scratch;
        write_file(scratch / drop_name, old_drop_file);
        auto const result =
            run_with_faults(scratch, {"enable name=" + std::string(control)}, "19200");
        EXPECT_EQ(result.status, 0) << control << ": " << result.console;
        EXPECT_EQ(read_file(scratch / drop_name), new_drop_file) << control;
    }
}

TEST(fault, a_failing_console_still_ends_with_the_right_status)
{
    REQUIRE_FIU_RUN();
    scratch_directory scratch;
    write_file(scratch / drop_name, old_drop_file);
    auto const result =
        run_with_faults(scratch, {"enable name=posix/io/rw/writev,failinfo=5"}, "0");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(read_file(scratch / drop_name), old_drop_file);
}

TEST(fault, random_failures_never_lose_or_half_write_the_drop_file)
{
    REQUIRE_FIU_RUN();
    using clock = std::chrono::steady_clock;
    auto const deadline = clock::now() + std::chrono::seconds(30);
    int rewritten = 0;
    int stopped = 0;
    for (int run = 0; run < 300 && clock::now() < deadline; ++run) {
        scratch_directory scratch;
        fs::path const drop_path = scratch / drop_name;
        write_file(drop_path, old_drop_file);
        if (run % 3 == 0)
            write_file(scratch / temp_name, stale_temp_file);

        auto const result = run_with_faults(
            scratch,
            {"enable_random name=posix/*,probability=0.04",
             "enable_random name=ratelok/*,probability=0.04,failinfo=5",
             "enable_random name=libc/mm/malloc,probability=0.02"},
            "19200");

        ASSERT_TRUE(fs::exists(drop_path)) << "run " << run << ": " << result.console;
        std::string const drop_bytes = read_file(drop_path);
        ASSERT_TRUE(drop_bytes == old_drop_file || drop_bytes == new_drop_file)
            << "run " << run << ": " << drop_bytes;
        ASSERT_TRUE(result.status == 0 || result.status == 1)
            << "run " << run << " ended with " << result.status << ": " << result.console;
        if (result.status == 0) {
            ASSERT_EQ(drop_bytes, new_drop_file) << "run " << run;
            ++rewritten;
        } else {
            ++stopped;
        }
    }
    // Unless both outcomes happened, the faults proved nothing.
    EXPECT_GT(rewritten, 0);
    EXPECT_GT(stopped, 0);
    RecordProperty("rewritten", rewritten);
    RecordProperty("stopped", stopped);
}

}  // namespace
