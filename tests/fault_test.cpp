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
            if (std::getenv("CI") != nullptr)                                            \
                FAIL() << "fiu-run not found";                                           \
            GTEST_SKIP() << "fiu-run not found (Debian: apt-get install fiu-utils)";     \
        }                                                                                \
    } while (false)
#endif

// Node 1's program with a shared C library, which fiu-run can reach.
program const& injectable = [] () -> program const& {
    for (auto const& p : programs) {
        if (p.digit == 1 && p.shared_libc)
            return p;
    }
    return programs[0];
}();

outcome run_with_faults(program const& p, scratch_directory const& scratch,
                        std::vector<std::string> const& controls, std::string const& rate)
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
    what.command.push_back(p.path);
    what.command.push_back(rate);
    return run(what);
}

enum class temp_left { none, written_so_far, whole_new_file, stale_file_untouched };

struct fault_case {
    char const* name;
    char const* control;  // the fiu-run command that makes the calls fail
    int errno_value;      // fixed, so that no injected EINTR asks for an endless retry
    char const* console;  // how the error line starts, after the program's name
    temp_left temp;
    bool stale_temp = false;         // a temporary file from an earlier run is there
    bool lower_case_name = false;    // the drop file is dorinfo1.def
};

void PrintTo(fault_case const& c, std::ostream* out) { *out << c.name; }

fault_case const fault_cases[] = {
    {"open", "posix/io/oc/open", 24, "cannot open DORINFO1.DEF: Too many open files",
     temp_left::none},
    {"read", "posix/io/rw/read", 5, "cannot read DORINFO1.DEF: Input/output error",
     temp_left::written_so_far},
    {"write", "posix/io/rw/write", 28, "cannot write DORINFO1.TMP: No space left on device",
     temp_left::written_so_far},
    {"fsync", "posix/io/sync/fsync", 5, "cannot flush DORINFO1.TMP: Input/output error",
     temp_left::whole_new_file},
    {"close", "posix/io/oc/close", 5, "cannot close DORINFO1.DEF: Input/output error",
     temp_left::whole_new_file},
    {"rename", "posix/io/dir/rename", 18,
     "cannot rename DORINFO1.TMP to DORINFO1.DEF: Invalid cross-device link",
     temp_left::whole_new_file},
    // A drop file that vanished under the rename is no sign of a wrong folder.
    {"rename_finding_no_file", "posix/io/dir/rename", 2,
     "cannot rename DORINFO1.TMP to DORINFO1.DEF: No such file or directory",
     temp_left::whole_new_file},
    {"unlink_of_a_stale_temporary_file", "posix/io/dir/unlink", 16,
     "cannot remove the old DORINFO1.TMP: Device or resource busy",
     temp_left::stale_file_untouched, true},
    {"malloc", "libc/mm/malloc", 12, "out of memory", temp_left::none},
    {"opendir_in_search_of_the_name", "posix/io/dir/opendir", 24,
     "cannot search the current directory for DORINFO1.DEF: Too many open files",
     temp_left::none, false, true},
    {"readdir_in_search_of_the_name", "posix/io/dir/readdir", 5,
     "cannot search the current directory for DORINFO1.DEF: Input/output error",
     temp_left::none, false, true},
};

class single_fault : public testing::TestWithParam<fault_case> {};

TEST_P(single_fault, leaves_the_old_drop_file_and_says_what_failed)
{
    REQUIRE_FIU_RUN();
    auto const& c = GetParam();
#ifdef RATELOK_SANITIZE
    if (std::string_view(c.control) == "libc/mm/malloc")
        GTEST_SKIP() << "AddressSanitizer brings its own malloc, which libfiu cannot make fail";
#endif
    auto const& p = injectable;
    ASSERT_TRUE(p.digit == 1 && p.shared_libc) << "the table's messages name node 1's files";
    scratch_directory scratch;
    fs::path const door = scratch / (c.lower_case_name ? "dorinfo1.def" : "DORINFO1.DEF");
    fs::path const temp = scratch / "DORINFO1.TMP";
    write_file(door, old_drop_file);
    if (c.stale_temp)
        write_file(temp, stale_temp_file);

    auto const result = run_with_faults(
        p, scratch, {"enable name=" + std::string(c.control) + ",failinfo=" + std::to_string(c.errno_value)},
        "19200");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: " + std::string(c.console) + "\n");
    EXPECT_EQ(read_file(door), old_drop_file);
    switch (c.temp) {
    case temp_left::none:
        EXPECT_FALSE(fs::exists(temp));
        break;
    case temp_left::written_so_far:
        EXPECT_EQ(new_drop_file.rfind(read_file(temp), 0), 0u) << read_file(temp);
        break;
    case temp_left::whole_new_file:
        EXPECT_EQ(read_file(temp), new_drop_file);
        break;
    case temp_left::stale_file_untouched:
        EXPECT_EQ(read_file(temp), stale_temp_file);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(fault, single_fault, testing::ValuesIn(fault_cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(fault, short_reads_and_writes_still_give_the_whole_new_file)
{
    REQUIRE_FIU_RUN();
    for (char const* control : {"posix/io/rw/read/reduce", "posix/io/rw/write/reduce"}) {
        scratch_directory scratch;
        write_file(scratch / "DORINFO1.DEF", old_drop_file);
        auto const result =
            run_with_faults(injectable, scratch, {"enable name=" + std::string(control)}, "19200");
        EXPECT_EQ(result.status, 0) << control << ": " << result.console;
        EXPECT_EQ(read_file(scratch / "DORINFO1.DEF"), new_drop_file) << control;
    }
}

TEST(fault, a_failing_console_still_ends_with_the_right_status)
{
    REQUIRE_FIU_RUN();
    scratch_directory scratch;
    write_file(scratch / "DORINFO1.DEF", old_drop_file);
    auto const result =
        run_with_faults(injectable, scratch, {"enable name=posix/io/rw/writev,failinfo=5"}, "0");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(read_file(scratch / "DORINFO1.DEF"), old_drop_file);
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
        fs::path const door = scratch / "DORINFO1.DEF";
        write_file(door, old_drop_file);
        if (run % 3 == 0)
            write_file(scratch / "DORINFO1.TMP", stale_temp_file);

        auto const result = run_with_faults(
            injectable, scratch,
            {"enable_random name=posix/*,probability=0.04",
             "enable_random name=libc/mm/malloc,probability=0.02"},
            "19200");

        ASSERT_TRUE(fs::exists(door)) << "run " << run << ": " << result.console;
        std::string const door_bytes = read_file(door);
        ASSERT_TRUE(door_bytes == old_drop_file || door_bytes == new_drop_file)
            << "run " << run << ": " << door_bytes;
        ASSERT_TRUE(result.status == 0 || result.status == 1)
            << "run " << run << " ended with " << result.status << ": " << result.console;
        if (result.status == 0) {
            ASSERT_EQ(door_bytes, new_drop_file) << "run " << run;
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
