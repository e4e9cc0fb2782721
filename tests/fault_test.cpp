// The built programs under injected system-call failures (libfiu's fiu-run):
// whatever fails, the drop file is the old one or the whole new one.
#include "programs.hpp"
#include "support/files.hpp"
#include "support/mid_run.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
std::string numbered(std::string text) { return for_node(std::move(text), injectable.digit); }

std::string const drop_name = numbered("DORINFO#.DEF");
std::string const temp_name = numbered("DORINFO#.TMP");

outcome run_with_faults(fs::path const& directory, std::vector<std::string> const& controls,
                        std::string const& rate, std::vector<std::string> prefix = {})
{
    // libfiu's own preload library leaks a little, which LeakSanitizer would
    // report (and, with writes failing, try to report for ever) in the
    // sanitizer build. Other builds ignore the setting.
    prefix.insert(prefix.end(), {fiu_run, "-x", "-f", ""});
    launch what{.command = prefix, .directory = directory, .environment = {{"ASAN_OPTIONS", "detect_leaks=0"}}};
    for (auto const& control : controls) {
        what.command.push_back("-c");
        what.command.push_back(control);
    }
    what.command.push_back(injectable.path);
    what.command.push_back(rate);
    return run(what);
}

// The swap of two names fails as where the file system cannot do it, and
// the program renames instead.
std::string const no_exchange = "enable name=ratelok/renameat2,failinfo=22";

// Where the drop file is found.
enum class drop_file_at { its_name, lower_case_name, link_to_another_folder };

// The lock file: made by the run, or by an earlier one; or, where the run
// fails to make it whole, not left behind.
enum class lock_file_is { made_by_the_run, there_before, not_left };

struct fault_case {
    char const* name;
    char const* control;  // the failure point that fails
    int errno_value;      // fixed, so that no injected EINTR asks for an endless retry
    char const* console;  // the error line after the program's name; '#' is the node's digit
    bool stale_temp = false;  // a temporary file from an earlier run is there, and must stay
    drop_file_at drop_file = drop_file_at::its_name;
    bool without_exchange = false;  // as on a file system that cannot swap two names
    std::string rate = "19200";
    lock_file_is lock_file = lock_file_is::made_by_the_run;
};

void PrintTo(fault_case const& c, std::ostream* out) { *out << c.name; }

fault_case const fault_cases[] = {
    {"open", "posix/io/oc/open", 24, "cannot open DORINFO#.DEF: Too many open files"},
    {"read", "posix/io/rw/read", 5, "cannot read DORINFO#.DEF: Input/output error"},
    {"write", "posix/io/rw/write", 28, "cannot write DORINFO#.TMP: No space left on device"},
    {"fsync", "posix/io/sync/fsync", 5, "cannot flush DORINFO#.TMP: Input/output error"},
    {"close", "posix/io/oc/close", 5, "cannot close DORINFO#.TMP: Input/output error"},
    {"exchange", "ratelok/renameat2", 18,
     "cannot rename DORINFO#.TMP to DORINFO#.DEF: Invalid cross-device link"},
    {"rename", "posix/io/dir/rename", 18,
     "cannot rename DORINFO#.TMP to DORINFO#.DEF: Invalid cross-device link", false,
     drop_file_at::its_name, true},
    // A drop file that vanished under the rename is no sign of a wrong folder.
    {"rename_finding_no_file", "posix/io/dir/rename", 2,
     "cannot rename DORINFO#.TMP to DORINFO#.DEF: No such file or directory", false,
     drop_file_at::its_name, true},
    {"unlink_of_a_stale_temporary_file", "posix/io/dir/unlink", 16,
     "cannot remove the old DORINFO#.TMP: Device or resource busy", true},
    // Only a command line longer than a short string takes memory.
    {"malloc", "libc/mm/malloc", 12, "out of memory", false, drop_file_at::its_name, false,
     "19200 LOCKED AT THE SERIAL PORT"},
    {"opendir_in_search_of_the_name", "posix/io/dir/opendir", 24,
     "cannot search the current directory for DORINFO#.DEF: Too many open files", false,
     drop_file_at::lower_case_name},
    {"readdir_in_search_of_the_name", "posix/io/dir/readdir", 5,
     "cannot search the current directory for DORINFO#.DEF: Input/output error", false,
     drop_file_at::lower_case_name},
    // A turn that cannot be taken is never taken for a free one: a share
    // whose server keeps no locks answers so.
    {"taking_the_turn", "ratelok/lock", 37, "cannot lock DORINFO#.DEF: No locks available"},
    {"looking_at_the_name", "ratelok/lstat", 13, "cannot open DORINFO#.DEF: Permission denied"},
    {"looking_at_the_opened_file", "ratelok/fstat", 5, "cannot open DORINFO#.DEF: Input/output error"},
    // A temporary file that cannot be given the drop file's permissions is
    // no drop file: it goes. Nor is a lock file that cannot be given its own
    // a lock file.
    {"giving_the_new_file_its_permissions", "ratelok/fchmod", 1,
     "cannot create DORINFO#.TMP: Operation not permitted", false, drop_file_at::its_name, false, "19200",
     lock_file_is::there_before},
    {"giving_the_lock_file_its_permissions", "ratelok/fchmod", 1,
     "cannot lock DORINFO#.DEF: cannot create DORINFO#.LCK: Operation not permitted", false, drop_file_at::its_name,
     false, "19200", lock_file_is::not_left},
    {"making_the_lock_file", "ratelok/create_lock", 28,
     "cannot lock DORINFO#.DEF: cannot create DORINFO#.LCK: No space left on device", false, drop_file_at::its_name,
     false, "19200", lock_file_is::not_left},
    // Nothing has moved until the record of the swap is on the disk.
    {"writing_the_swap_record", "ratelok/write_record", 5, "cannot write DORINFO#.LCK: Input/output error"},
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
        drop_path = scratch / numbered("dorinfo#.def");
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
    fs::path const lock_path = temp.parent_path() / numbered("DORINFO#.LCK");
    // As an earlier run made it for the drop file's 0644: its owner's alone.
    if (c.lock_file == lock_file_is::there_before) {
        write_file(lock_path, "");
        fs::permissions(lock_path, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::vector<std::string> controls = {"enable name=" + std::string(c.control)
                                         + ",failinfo=" + std::to_string(c.errno_value)};
    if (c.without_exchange)
        controls.push_back(no_exchange);
    auto const result = run_with_faults(scratch.path(), controls, c.rate);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, numbered("RATELOK#: " + std::string(c.console) + "\n"));
    EXPECT_EQ(read_file(drop_path), old_drop_file);
    if (c.stale_temp) {
        EXPECT_EQ(read_file(temp), stale_temp_file);
    } else {
        EXPECT_FALSE(fs::exists(temp)) << read_file(temp);
    }
    if (c.drop_file == drop_file_at::link_to_another_folder) {
        EXPECT_TRUE(fs::is_symlink(scratch / drop_name));
    }
    if (c.lock_file == lock_file_is::not_left) {
        EXPECT_FALSE(fs::exists(lock_path));
    }
}

INSTANTIATE_TEST_SUITE_P(fault, single_fault, testing::ValuesIn(fault_cases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(fault, short_reads_and_writes_and_a_file_system_without_swaps_still_give_the_whole_new_file)
{
    REQUIRE_FIU_RUN();
    for (std::string const& control : {std::string("enable name=posix/io/rw/read/reduce"),
                                       std::string("enable name=posix/io/rw/write/reduce"), no_exchange}) {
        scratch_directory scratch;
        write_file(scratch / drop_name, old_drop_file);
        auto const result = run_with_faults(scratch.path(), {control}, "19200");
        EXPECT_EQ(result.status, 0) << control << ": " << result.console;
        EXPECT_EQ(read_file(scratch / drop_name), new_drop_file) << control;
    }
}

TEST(fault, a_folder_that_cannot_be_flushed_ends_the_run_with_a_status_that_says_so)
{
    REQUIRE_FIU_RUN();
    // The new drop file is in place, whole, but the run cannot say it is on
    // the disk: a power cut could still bring back the old one.
    scratch_directory scratch;
    write_file(scratch / drop_name, old_drop_file);
    for (auto const& controls : {std::vector<std::string>{}, std::vector<std::string>{no_exchange}}) {
        std::vector<std::string> failing = controls;
        failing.push_back("enable name=ratelok/flush_folder,failinfo=5");
        auto const result = run_with_faults(scratch.path(), failing, "19200");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.console, numbered("RATELOK#: cannot flush the folder of DORINFO#.DEF: Input/output error\n"
                                           "RATELOK#: DORINFO#.DEF holds the rewrite, but a power cut may undo it\n"));
        EXPECT_EQ(read_file(scratch / drop_name), new_drop_file);
        EXPECT_EQ(names_in(scratch.path()), with_lock_file({drop_name}, injectable.digit));
    }
}

TEST(fault, a_failing_console_still_ends_with_the_right_status)
{
    REQUIRE_FIU_RUN();
    scratch_directory scratch;
    write_file(scratch / drop_name, old_drop_file);
    auto const result =
        run_with_faults(scratch.path(), {"enable name=posix/io/rw/writev,failinfo=5"}, "0");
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
            scratch.path(),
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

// The BBS writes the next caller's drop file while a run works: a board whose
// nodes share a door folder renames it into place at any moment. The test
// build's "ratelok/slow_flush" point makes a run wait (failinfo: the
// milliseconds) just before it flushes and replaces.
namespace {

std::string const next_caller = next_callers(old_drop_file);

std::string slow_flush(int milliseconds)
{
    return "enable name=ratelok/slow_flush,failinfo=" + std::to_string(milliseconds);
}

// The plain program, started by the shell.
outcome shell_run(fs::path const& directory, std::string const& script)
{
    launch what{.command = {"/bin/sh", "-c", script, "sh", programs[0].path}, .directory = directory};
    return run(what);
}

}  // namespace

TEST(bbs_mid_run, the_next_callers_drop_file_is_rewritten_and_never_overwritten_with_the_last_callers)
{
    REQUIRE_FIU_RUN();
    // What comes after the BBS's rename, while the slow run still works.
    struct {
        char const* name;
        std::string then;  // a shell script run in the folder; "$1" is the program
        std::string output;
    } const cases[] = {
        {"nothing", "", ""},
        {"a usage call", "\"$1\" 0; echo usage=$?", "usage=2\n"},
        {"a second rewrite killed while it waits",
         "\"$1\" 2222 & second=$!; sleep 0.3; kill -9 $second; wait $second; echo killed=$?", "killed=137\n"},
    };
    for (auto const& c : cases) {
        scratch_directory scratch;
        write_file(scratch / drop_name, old_drop_file);
        outcome slow;
        std::thread slow_run([&] { slow = run_with_faults(scratch.path(), {slow_flush(1000)}, "19200"); });
        wait_until_size(scratch / temp_name, new_drop_file.size());
        bbs_puts_in_place(scratch / drop_name, next_caller);
        auto const then = c.then.empty() ? outcome{} : shell_run(scratch.path(), c.then);
        slow_run.join();

        EXPECT_EQ(slow.status, 0) << c.name << ": " << slow.console;
        EXPECT_EQ(then.output, c.output) << c.name << ": " << then.console;
        EXPECT_EQ(read_file(scratch / drop_name), rewritten_with("19200", next_caller)) << c.name;
        // Only the usage call leaves its empty temporary file.
        if (fs::exists(scratch / temp_name)) {
            EXPECT_EQ(read_file(scratch / temp_name), "") << c.name;
        }
    }
}

TEST(bbs_mid_run, runs_that_reach_one_temporary_file_by_two_names_take_turns)
{
    REQUIRE_FIU_RUN();
    // The node's folder holds DORINFO#.DEF and dorinfo#.def; the door's
    // folder links to the lower-case one. Both use the node's DORINFO#.TMP.
    scratch_directory scratch;
    fs::create_directory(scratch / "node");
    fs::create_directory(scratch / "door");
    write_file(scratch / "node" / drop_name, old_drop_file);
    write_file(scratch / "node" / numbered("dorinfo#.def"), next_caller);
    fs::create_symlink("../node/" + numbered("dorinfo#.def"), scratch / "door" / drop_name);

    outcome slow;
    std::thread slow_run([&] { slow = run_with_faults(scratch / "node", {slow_flush(1000)}, "19200"); });
    wait_until_size(scratch / "node" / temp_name, new_drop_file.size());
    auto const through_the_link = shell_run(scratch / "door", "\"$1\" 0; echo usage=$?");
    slow_run.join();

    EXPECT_EQ(slow.status, 0) << slow.console;
    EXPECT_EQ(through_the_link.output, "usage=2\n") << through_the_link.console;
    EXPECT_EQ(read_file(scratch / "node" / drop_name), new_drop_file);
    EXPECT_EQ(read_file(scratch / "node" / numbered("dorinfo#.def")), next_caller);
    EXPECT_EQ(read_file(scratch / "node" / temp_name), "");
}

TEST(bbs_mid_run, a_run_gives_up_when_the_bbs_replaces_the_file_during_every_rewrite)
{
    REQUIRE_FIU_RUN();
    scratch_directory scratch;
    write_file(scratch / drop_name, old_drop_file);
    std::atomic<bool> running = true;
    std::string last;
    std::thread bbs([&] {
        for (int caller = 0; running; ++caller) {
            last = rewritten_with(std::to_string(caller), old_drop_file);
            bbs_puts_in_place(scratch / drop_name, last);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Each rewrite that finds a new drop file in place empties the
    // temporary file to start again: strace counts them, five.
    fs::path const log = scratch / "STRACE.LOG";
    auto const result = run_with_faults(scratch.path(), {slow_flush(200)}, "19200",
                                        {"strace", "-f", "-o", log.string(), "-e", "trace=ftruncate"});
    running = false;
    bbs.join();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, numbered("RATELOK#: cannot rewrite DORINFO#.DEF: the BBS put a new drop "
                                       "file in its place during each of 5 rewrites\n"));
    std::string const calls = read_file(log);
    fs::remove(log);
    EXPECT_EQ(count_of(calls, "ftruncate("), 5) << calls;
    EXPECT_EQ(read_file(scratch / drop_name), last);
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({drop_name}, injectable.digit));
}

TEST(bbs_mid_run, a_hang_up_or_ctrl_c_leaves_the_old_drop_file_and_no_temporary_file)
{
    REQUIRE_FIU_RUN();
    struct {
        char const* signal;
        char const* console;
        int status;  // as the shell gives a program that a signal ended
    } const cases[] = {
        {"HUP", "stopped by a hang-up (SIGHUP)", 129},
        {"INT", "stopped by Ctrl-C (SIGINT)", 130},
        {"TERM", "stopped by SIGTERM", 143},
    };
    for (auto const& c : cases) {
        scratch_directory scratch;
        write_file(scratch / drop_name, old_drop_file);
        // A shell starts a program in the background with SIGINT ignored;
        // env gives it the signals as a BBS's door launcher does.
        std::string const script =
            std::string("env --default-signal=INT \"$@\" 19200 & run=$!; ")
            + "while [ ! -s " + temp_name + " ]; do sleep 0.01; done; kill -" + c.signal
            + " $run; wait $run; echo status=$?";
        launch what{.command = {"/bin/sh", "-c", script, "sh", fiu_run, "-x", "-c", slow_flush(5000),
                                injectable.path},
                    .directory = scratch.path()};
        auto const result = run(what);

        EXPECT_EQ(result.output, "status=" + std::to_string(c.status) + "\n") << c.signal;
        // The shell may add its own word for the signal.
        std::string const line = numbered("RATELOK#: ") + c.console + " before the drop file was rewritten\n";
        EXPECT_EQ(result.console.substr(0, line.size()), line) << c.signal;
        EXPECT_EQ(read_file(scratch / drop_name), old_drop_file) << c.signal;
        EXPECT_EQ(names_in(scratch.path()), with_lock_file({drop_name}, injectable.digit)) << c.signal;
    }
}
