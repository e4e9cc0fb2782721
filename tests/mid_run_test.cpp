// The built programs while others act on their files mid-run: the BBS
// writing the next caller's drop file in place or renaming it in around a
// swap, another user's run, a run out of descriptors, a frozen or signalled
// run, a file system whose clock keeps whole seconds, a folder that may not
// be listed, and a share. strace stretches one system call of a run so that
// a moment lasts. The rules are the same on every system: each is tested
// once, on Linux, and what Windows does otherwise under Wine.
#include "programs.hpp"
#include "support/files.hpp"
#include "support/mid_run.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// The program of node `digit` as the build made it for this machine, or
// nullptr (a build for another system, or without that node).
program const* node_program(char digit)
{
    if (*launcher != '\0')
        return nullptr;
    for (auto const& p : programs) {
        if (p.digit == digit && !p.failure_points)
            return &p;
    }
    return nullptr;
}

std::string const next_caller = next_callers();
std::string const rewritten = rewritten_with("19200");

// `prefix`, then the program of node 1 and its arguments.
std::vector<std::string> command(std::vector<std::string> prefix, std::vector<std::string> const& arguments)
{
    prefix.push_back(node_program('1')->path);
    prefix.insert(prefix.end(), arguments.begin(), arguments.end());
    return prefix;
}

// A run of node 1's program with `arguments` in `directory`, `prefix`
// first, in the background until `wait()`.
class node_run : public background_run {
public:
    node_run(fs::path const& directory, std::vector<std::string> prefix, std::vector<std::string> const& arguments)
        : background_run({command(std::move(prefix), arguments), directory})
    {
    }
};

class mid_run : public testing::Test {
protected:
    void SetUp() override
    {
        if (node_program('1') == nullptr)
            GTEST_SKIP() << "the moments inside a run are tested on this machine's own program of node 1";
    }

    fs::path drop_path() const { return scratch / "DORINFO1.DEF"; }
    fs::path temp() const { return scratch / "DORINFO1.TMP"; }

    scratch_directory scratch;
};

#ifndef _WIN32

// A run of node 1's program with `arguments` in `directory`, `prefix` first.
outcome run_in(fs::path const& directory, std::vector<std::string> prefix, std::vector<std::string> const& arguments)
{
    return run({command(std::move(prefix), arguments), directory});
}

// A shell script run in `directory`: "$1" is node 1's program, "$2" node 2's.
outcome shell(fs::path const& directory, std::string const& script)
{
    // LeakSanitizer cannot work under ptrace: in a sanitized build the
    // scripts' runs have it off.
    launch what{.command = {"/bin/sh", "-c", "export ASAN_OPTIONS=detect_leaks=0; " + script, "sh",
                            node_program('1')->path},
                .directory = directory};
    if (program const* other = node_program('2'))
        what.command.push_back(other->path);
    return run(what);
}

TEST_F(mid_run, another_users_run_never_takes_a_live_runs_temporary_file_for_stale)
{
    REQUIRE_STRETCHED_CALLS(true);
    // The door runs as one user, a sysop's test run as another: both may
    // write in the folder, and the second may read the drop file but not
    // the first run's temporary file, which is the door user's.
    fs::permissions(scratch.path(), fs::perms::all);
    write_file(drop_path(), drop_file);
    ASSERT_EQ(chown(drop_path().c_str(), door_user, other_user), 0);
    fs::permissions(drop_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    std::vector<std::string> slowed = stretched({"fsync:delay_enter=1500000"});
    for (auto const& word : as_user(door_user))
        slowed.push_back(word);
    node_run door(scratch.path(), slowed, {"19200"});
    wait_until_size(temp(), rewritten.size());
    auto const usage = run_in(scratch.path(), as_user(other_user), {"0"});
    auto const& rewrite = door.wait();

    EXPECT_EQ(rewrite.status, 0) << rewrite.console;
    EXPECT_EQ(read_file(drop_path()), rewritten);
    // The sysop's run waited for its turn; then the new drop file was the
    // door user's own, which the sysop's user may not read.
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.console, "RATELOK1: cannot open DORINFO1.DEF: Permission denied\n");
}

TEST_F(mid_run, a_run_out_of_descriptors_touches_no_other_runs_file)
{
    REQUIRE_STRETCHED_CALLS(false);
    write_file(drop_path(), drop_file);
    node_run slow(scratch.path(), stretched({"fsync:delay_enter=1500000"}), {"19200"});
    wait_until_size(temp(), rewritten.size());
    // Under a low limit (nothing inherited but the standard streams), then a
    // usage call as a sysop would make one.
    auto const limited = shell(scratch.path(), "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; ulimit -n 5 && exec \"$1\" 0");
    auto const usage = run_in(scratch.path(), {}, {"0"});
    auto const& rewrite = slow.wait();

    EXPECT_EQ(rewrite.status, 0) << rewrite.console;
    EXPECT_EQ(read_file(drop_path()), rewritten);
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.console, "RATELOK1: cannot create DORINFO1.TMP: Too many open files\n");
    EXPECT_EQ(usage.status, 2) << usage.console;
}

TEST_F(mid_run, the_bbs_renaming_the_next_caller_in_around_a_swap_is_never_overwritten)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Every swap of the run waits a second before and after it; the BBS puts
    // the next caller's file in place while the first swap waits to begin,
    // and where there are two, the caller after that while it waits to end.
    std::string const caller_after = rewritten_with("9600", next_caller);
    struct {
        char const* name;
        bool second_write;
        bool old_times;  // the next caller's file has the old one's size and time of its last write
    } const cases[] = {{"before the swap", false, false},
                       // What the swap took out is then told from the file
                       // read by which file it is alone.
                       {"before the swap, with the old file's size and times", false, true},
                       // The put back then takes out the newer file first,
                       // which only its check of which file came out sees.
                       {"before and after the swap", true, false}};
    for (auto const& c : cases) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        node_run run(here.path(), stretched({"renameat2:delay_enter=1000000:delay_exit=1000000"}), {"19200"});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        std::this_thread::sleep_for(500ms);
        if (c.old_times)
            ASSERT_EQ(next_caller.size(), drop_file.size());
        bbs_puts_in_place(here / "DORINFO1.DEF", next_caller, c.old_times);
        if (c.second_write) {
            std::this_thread::sleep_for(1000ms);
            bbs_puts_in_place(here / "DORINFO1.DEF", caller_after);
        }
        auto const& result = run.wait();

        if (c.second_write) {
            // The newest file stands, as the BBS wrote it: the run did not
            // rewrite it, and says so.
            EXPECT_EQ(result.status, 1) << c.name;
            EXPECT_EQ(result.console, "RATELOK1: cannot rewrite DORINFO1.DEF: the BBS put new drop files in its "
                                      "place during the replace\n")
                << c.name;
            EXPECT_EQ(read_file(here / "DORINFO1.DEF"), caller_after) << c.name;
        } else {
            EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
            EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("19200", next_caller)) << c.name;
            EXPECT_EQ(names_in(here.path()), with_lock_file({"DORINFO1.DEF"})) << c.name;
        }
    }
}

// The next caller written into the drop file itself, as a BBS that keeps
// the file does: same size, and where `keep_times`, its times set back.
void write_in_place(fs::path const& path, std::string const& bytes, bool keep_times)
{
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int const fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    if (keep_times) {
        timespec const times[] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

TEST_F(mid_run, the_bbs_writing_the_next_caller_in_place_with_the_old_times_is_seen)
{
    REQUIRE_STRETCHED_CALLS(false);
    write_file(drop_path(), drop_file);
    node_run run(scratch.path(), stretched({"fsync:delay_enter=1000000"}), {"19200"});
    wait_until_size(temp(), rewritten.size());
    write_in_place(drop_path(), next_caller, true);
    auto const& result = run.wait();

    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("19200", next_caller));
}

// A loop-mounted ext2 image with small inodes, which keeps times in whole
// seconds, in `scratch`'s folder "disk" until the end of the scope; where it
// cannot be mounted (it takes root), why not.
struct whole_seconds_disk {
    explicit whole_seconds_disk(scratch_directory const& scratch) : folder(scratch / "disk")
    {
        fs::path const image = scratch / "ext2.img";
        fs::create_directory(folder);
        write_file(image, "");
        fs::resize_file(image, 8 << 20);
        auto const made = run({{"/sbin/mkfs.ext2", "-q", "-F", "-I", "128", image.string()}, scratch.path()});
        auto const mounted =
            made.status == 0 ? run({{"/bin/mount", "-o", "loop", image.string(), folder.string()}, scratch.path()}) : made;
        if (mounted.status != 0)
            why_not = mounted.console.empty() ? "mount failed" : mounted.console;
    }
    ~whole_seconds_disk()
    {
        if (why_not.empty())
            run({{"/bin/umount", folder.string()}, folder.parent_path()});
    }
    whole_seconds_disk(whole_seconds_disk const&) = delete;
    whole_seconds_disk& operator=(whole_seconds_disk const&) = delete;

    fs::path folder;
    std::string why_not;
};

TEST_F(mid_run, a_file_system_that_keeps_whole_seconds_hides_no_write_in_place)
{
    REQUIRE_STRETCHED_CALLS(true);
    // ext2 with small inodes keeps times in whole seconds: a write moments
    // after the run read the file leaves every time as it was, and only its
    // content tells. The BBS writes the next caller in, same size, while the
    // run flushes (before the check), and once the check has passed, in the
    // moment before the swap (which the run compares once the swap has
    // taken it out).
    whole_seconds_disk const mounted(scratch);
    if (!mounted.why_not.empty())
        GTEST_SKIP() << "cannot loop-mount an ext2 image here: " << mounted.why_not;
    fs::path const& disk = mounted.folder;
    struct {
        char const* moment;
        char const* stretched_call;
        std::chrono::milliseconds before_the_write;
        int rounds;
    } const cases[] = {
        {"before the check", "fsync:delay_enter=300000", 0ms, 20},
        {"between the check and the swap", "renameat2:delay_enter=700000:when=1", 200ms, 5},
    };
    for (auto const& c : cases) {
        int overwritten = 0;
        for (int round = 0; round < c.rounds; ++round) {
            write_file(disk / "DORINFO1.DEF", drop_file);
            node_run run(disk, stretched({c.stretched_call}), {"19200"});
            wait_until_size(disk / "DORINFO1.TMP", rewritten.size());
            std::this_thread::sleep_for(c.before_the_write);
            write_in_place(disk / "DORINFO1.DEF", next_caller, false);
            auto const& result = run.wait();
            EXPECT_EQ(result.status, 0) << c.moment << ", round " << round << ": " << result.console;
            if (read_file(disk / "DORINFO1.DEF") != rewritten_with("19200", next_caller))
                ++overwritten;
        }
        EXPECT_EQ(overwritten, 0) << c.moment << ": of " << c.rounds
                                  << " runs, the last caller's rewrite went over the next caller's file";
    }
}

TEST_F(mid_run, a_frozen_run_holds_up_no_other_node_and_a_hang_up_ends_a_run_waiting_for_it)
{
    REQUIRE_STRETCHED_CALLS(false);
    if (node_program('2') == nullptr)
        GTEST_SKIP() << "the build has one node's program only";
    write_file(drop_path(), drop_file);
    write_file(scratch / "DORINFO2.DEF", drop_file);
    write_file(scratch / "OLD", drop_file);
    // Node 1's run is frozen for three seconds at its swap. Node 2's runs
    // meanwhile; a second run of node 1 waits, and a hang-up ends it.
    std::string const script =
        "strace -o /dev/null -e inject=renameat2:delay_enter=3000000 \"$1\" 19200 & first=$!; "
        "until [ \"$(cat DORINFO1.TMP 2>/dev/null | wc -c)\" = " + std::to_string(rewritten.size()) + " ]; "
        "do sleep 0.01; done; sleep 0.3; "
        "\"$2\" 19200; echo other=$?; "
        "cmp -s DORINFO1.DEF OLD && echo first_still_frozen; "
        "\"$1\" 38400 & waiting=$!; sleep 0.3; kill -HUP $waiting; wait $waiting; echo waiting=$?; "
        "wait $first; echo first=$?";
    auto const result = shell(scratch.path(), script);

    EXPECT_EQ(result.output, "other=0\nfirst_still_frozen\nwaiting=129\nfirst=0\n") << result.console;
    // The shell may add its own word for the signal.
    EXPECT_EQ(result.console.rfind("RATELOK1: stopped by a hang-up (SIGHUP) before the drop file was rewritten\n", 0),
              0u)
        << result.console;
    EXPECT_EQ(read_file(drop_path()), rewritten);
    EXPECT_EQ(read_file(scratch / "DORINFO2.DEF"), rewritten);
}

TEST_F(mid_run, a_run_stops_after_waiting_ten_seconds_for_a_frozen_one)
{
    REQUIRE_STRETCHED_CALLS(false);
    write_file(drop_path(), drop_file);
    // Frozen as a sysop's Ctrl-Z would freeze it, once it has its turn.
    std::string const script =
        "strace -o /dev/null -e inject=fsync:delay_enter=1000000 \"$1\" 19200 & first=$!; "
        "until [ -e DORINFO1.TMP ]; do sleep 0.01; done; kill -STOP $first; "
        "\"$1\" 38400; echo second=$?; "
        "kill -CONT $first; wait $first; echo first=$?";
    auto const result = shell(scratch.path(), script);

    EXPECT_EQ(result.output, "second=1\nfirst=0\n");
    EXPECT_EQ(result.console,
              "RATELOK1: cannot lock DORINFO1.DEF: the lock on DORINFO1.LCK has been held for 10 seconds\n");
    EXPECT_EQ(read_file(drop_path()), rewritten);
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF"}));
}

// A shell script that runs node 1's program traced by `tracer` (strace and
// its options) and sends it `signal` once `moment` (a shell test) holds.
std::string signalled(std::string const& tracer, std::string const& moment, char const* signal)
{
    // The shell writes its own number, then becomes the program: the signal
    // goes to the program, not to strace.
    return tracer + " /bin/sh -c 'echo $$ >../PID; exec \"$0\" 19200' \"$1\" & run=$!; "
           "until " + moment + "; do sleep 0.01; done; kill -" + signal + " $(cat ../PID); "
           "wait $run; echo status=$?";
}

TEST_F(mid_run, a_stop_signal_while_the_temporary_file_is_made_leaves_no_file)
{
    REQUIRE_STRETCHED_CALLS(false);
    fs::create_directory(scratch / "door");
    write_file(scratch / "door" / "DORINFO1.DEF", drop_file);
    // The create itself lasts half a second once the file is there.
    auto const result = shell(scratch / "door",
                              signalled("strace -o /dev/null -P DORINFO1.TMP -e inject=openat:delay_exit=500000",
                                        "[ -e DORINFO1.TMP ]", "TERM"));

    EXPECT_EQ(result.output, "status=143\n");
    EXPECT_EQ(result.console.rfind("RATELOK1: stopped by SIGTERM before the drop file was rewritten\n", 0), 0u)
        << result.console;
    EXPECT_EQ(read_file(scratch / "door" / "DORINFO1.DEF"), drop_file);
    EXPECT_EQ(names_in(scratch / "door"), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, a_stop_signal_during_the_replace_waits_for_it_and_the_run_ends_as_rewritten)
{
    REQUIRE_STRETCHED_CALLS(false);
    fs::create_directory(scratch / "door");
    write_file(scratch / "door" / "DORINFO1.DEF", drop_file);
    // The swap has put the new file in place, and lasts a moment longer.
    auto const result = shell(scratch / "door",
                              signalled("strace -o /dev/null -e inject=renameat2:delay_exit=800000",
                                        "grep -q 19200 DORINFO1.DEF", "TERM"));

    EXPECT_EQ(result.output, "status=0\n");
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(read_file(scratch / "door" / "DORINFO1.DEF"), rewritten);
    EXPECT_EQ(names_in(scratch / "door"), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, every_way_out_after_the_swap_leaves_one_callers_whole_file_with_a_status_that_says_which)
{
    REQUIRE_STRETCHED_CALLS(false);
    // What the swap took out cannot be looked at: it goes back.
    write_file(drop_path(), drop_file);
    auto result = run_in(scratch.path(), stretched({"newfstatat:error=EIO"}, "DORINFO1.TMP"), {"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot look at DORINFO1.TMP: Input/output error\n");
    EXPECT_EQ(read_file(drop_path()), drop_file);

    // The old drop file, swapped out, cannot be removed: the new one is in
    // place all the same, and the next run removes the old one.
    fs::remove(temp());
    result = run_in(scratch.path(), stretched({"unlink:error=EBUSY:when=2+"}, "DORINFO1.TMP"), {"19200"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, "RATELOK1: cannot remove DORINFO1.TMP, the old drop file: Device or resource busy\n");
    EXPECT_EQ(read_file(drop_path()), rewritten);
    EXPECT_EQ(read_file(temp()), drop_file);
    result = run_in(scratch.path(), {}, {"38400"});
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, a_folder_that_may_be_written_but_not_listed_is_worked_in)
{
    REQUIRE_STRETCHED_CALLS(true);
    // Mode 0333, as root may set it: the door user may create and rename
    // there, and find a name only by asking for it.
    fs::path const door = scratch / "door";
    fs::create_directory(door);
    write_file(door / "DORINFO1.DEF", drop_file);
    fs::permissions(door / "DORINFO1.DEF", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                               | fs::perms::group_write | fs::perms::others_read
                                               | fs::perms::others_write);
    fs::permissions(door, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write
                              | fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    auto result = run_in(door, as_user(door_user), {"19200"});
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(door / "DORINFO1.DEF"), rewritten);

    // Without a listing, only the exact name can be found.
    fs::rename(door / "DORINFO1.DEF", door / "dorinfo1.def");
    result = run_in(door, as_user(door_user), {"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console.rfind("RATELOK1: cannot open DORINFO1.DEF: No such file or directory\n", 0), 0u)
        << result.console;
    EXPECT_EQ(read_file(door / "dorinfo1.def"), rewritten);
}

TEST_F(mid_run, runs_in_other_network_namespaces_share_the_turn)
{
    REQUIRE_STRETCHED_CALLS(true);
    // A board in a container (or a service with PrivateNetwork=yes) and a
    // sysop's shell outside it, on one folder: the second run waits for the
    // first, then rewrites what the first left.
    write_file(drop_path(), drop_file);
    std::vector<std::string> boxed = {"unshare", "-n"};
    for (auto const& word : stretched({"fsync:delay_enter=1500000"}))
        boxed.push_back(word);
    node_run board(scratch.path(), boxed, {"19200"});
    wait_until_size(temp(), rewritten.size());
    auto const sysop = run_in(scratch.path(), {}, {"38400"});
    auto const& door = board.wait();

    EXPECT_EQ(door.status, 0) << door.console;
    EXPECT_EQ(sysop.status, 0) << sysop.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("38400"));
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, a_view_of_the_folder_that_passes_no_lock_never_lets_a_run_end_well_over_a_broken_file)
{
    REQUIRE_STRETCHED_CALLS(true);
    if (!fs::exists("/usr/bin/bindfs") || !fs::exists("/dev/fuse")) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "bindfs is missing (Debian: apt-get install bindfs)";
        GTEST_SKIP() << "bindfs is missing (Debian: apt-get install bindfs)";
    }
    // bindfs shows the folder again, but the locks taken through it stay its
    // own: a run there and one on the folder itself do not take turns. Each
    // may fail, but none may say it rewrote the file unless its rewrite is
    // what stands, whole.
    fs::path const folder = scratch / "folder";
    fs::path const view = scratch / "view";
    fs::create_directory(folder);
    fs::create_directory(view);
    if (run({{"/usr/bin/bindfs", folder.string(), view.string()}, scratch.path()}).status != 0)
        GTEST_SKIP() << "cannot mount a bindfs view here";
    int rounds_with_a_failure = 0;
    for (int round = 0; round < 4; ++round) {
        write_file(folder / "DORINFO1.DEF", drop_file);
        node_run through_view(view, stretched({"fsync:delay_enter=1000000"}), {"19200"});
        wait_until_size(folder / "DORINFO1.TMP", rewritten.size());
        auto const direct = run_in(folder, stretched({"fsync:delay_enter=1500000"}), {"38400"});
        auto const& viewed = through_view.wait();

        std::string const final_file = read_file(folder / "DORINFO1.DEF");
        EXPECT_TRUE(final_file == rewritten_with("19200") || final_file == rewritten_with("38400"))
            << "round " << round << ": " << final_file;
        if (viewed.status == 0)
            EXPECT_EQ(final_file, rewritten_with("19200")) << "round " << round << ": " << direct.console;
        if (direct.status == 0)
            EXPECT_EQ(final_file, rewritten_with("38400")) << "round " << round << ": " << viewed.console;
        EXPECT_TRUE(viewed.status == 0 || direct.status == 0) << viewed.console << direct.console;
        rounds_with_a_failure += viewed.status != 0 || direct.status != 0;
        fs::remove(folder / "DORINFO1.TMP");
    }
    run({{"/bin/umount", view.string()}, scratch.path()});
    // Unless the runs met, the test showed nothing.
    EXPECT_GT(rounds_with_a_failure, 0);
}

TEST_F(mid_run, a_put_back_that_fails_keeps_the_bbs_file_where_no_run_removes_it)
{
    REQUIRE_STRETCHED_CALLS(false);
    // The BBS puts the next caller's file in place between the check and
    // the swap (the run's look at its own file lasts a second there), and
    // the swap that would put it back fails.
    write_file(drop_path(), drop_file);
    node_run run(scratch.path(),
                 stretched({"newfstatat:delay_exit=1000000:when=1", "renameat2:error=EIO:when=2"}, "DORINFO1.TMP"),
                 {"19200"});
    wait_until_size(temp(), rewritten.size());
    std::this_thread::sleep_for(300ms);
    bbs_puts_in_place(drop_path(), next_caller);
    auto const& result = run.wait();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot put back DORINFO1.DEF as the BBS wrote it during the rewrite; it "
                              "is kept as DORINFO1.NEW: Input/output error\n");
    EXPECT_EQ(read_file(scratch / "DORINFO1.NEW"), next_caller);

    // The next run rewrites what is in place, and leaves the BBS's file be.
    auto const next = run_in(scratch.path(), {}, {"38400"});
    EXPECT_EQ(next.status, 0) << next.console;
    EXPECT_EQ(read_file(scratch / "DORINFO1.NEW"), next_caller);
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF", "DORINFO1.NEW"}));
}

TEST_F(mid_run, a_bbs_that_never_stops_renaming_files_in_holds_up_the_swaps_back_five_times_at_most)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Once the check has passed (the run's look at its own file lasts half
    // a second), the BBS puts a new drop file in place every few
    // milliseconds for as long as the run lasts, and each swap waits 300 ms
    // to begin: every swap back takes out a newer file of the BBS's than the
    // one it put in. A second name keeps each of them, so that no new file
    // takes the number of one gone.
    write_file(drop_path(), drop_file);
    node_run run(scratch.path(),
                 stretched({"newfstatat:delay_exit=500000:when=1", "renameat2:delay_enter=300000"}, "DORINFO1.TMP"),
                 {"19200"});
    wait_until_size(temp(), rewritten.size());
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> running = true;
    std::atomic<bool> bbs_stopped_first = false;
    std::thread bbs([&] {
        for (int i = 0; running; ++i) {
            // Only a run that never gives up outlasts this.
            if (i == 20'000) {
                bbs_stopped_first = true;
                return;
            }
            fs::path const next = scratch / ("NEXT." + std::to_string(i));
            write_file(next, next_caller);
            fs::create_hard_link(next, scratch / ("KEPT." + std::to_string(i)));
            fs::rename(next, drop_path());
            std::this_thread::sleep_for(2ms);
        }
    });
    auto const& result = run.wait();
    running = false;
    bbs.join();

    EXPECT_FALSE(bbs_stopped_first) << "the run swapped back until the BBS stopped";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console,
              "RATELOK1: cannot rewrite DORINFO1.DEF: the BBS put new drop files in its place during the replace\n");
    EXPECT_EQ(read_file(drop_path()), next_caller);
}

TEST_F(mid_run, a_stop_signal_after_a_restart_stops_the_run_and_one_ignored_from_the_start_stays_ignored)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Each flush lasts a second. The BBS puts the next caller in place during
    // the first, so that the run starts again; SIGTERM comes during the
    // second. Once the run has started again, a stop signal stops it.
    for (bool const ignored : {false, true}) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        std::string const script =
            std::string(ignored ? "trap '' TERM; " : "") + "echo $$ >PID; exec strace -o /dev/null -e "
            "inject=fsync:delay_enter=1000000 \"$0\" 19200";
        // (LeakSanitizer cannot work under strace: in a sanitized build it is off.)
        node_run run(here.path(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/bin/sh", "-c", script}, {});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        bbs_puts_in_place(here / "DORINFO1.DEF", next_caller);
        std::this_thread::sleep_for(1500ms);
        shell(here.path(), "kill -TERM $(pgrep -P $(cat PID))");
        auto const& result = run.wait();

        if (ignored) {
            EXPECT_EQ(result.status, 0) << result.console;
            EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("19200", next_caller));
        } else {
            EXPECT_EQ(result.status, -1) << result.console;
            EXPECT_EQ(result.console, "RATELOK1: stopped by SIGTERM before the drop file was rewritten\n");
            EXPECT_EQ(read_file(here / "DORINFO1.DEF"), next_caller);
        }
        EXPECT_FALSE(fs::exists(here / "DORINFO1.TMP")) << ignored;
    }
}

TEST_F(mid_run, a_run_removes_and_empties_no_file_but_its_own)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Another program puts a file at the temporary file's name while the run
    // flushes. Where the flush then fails, the error stop leaves that file be;
    // where the BBS has meanwhile put the next caller in place, the run does
    // not empty it to start again.
    std::string const theirs = "another program's file\r\n";
    for (bool const flush_fails : {true, false}) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        node_run run(here.path(),
                     stretched({flush_fails ? "fsync:error=EIO:delay_enter=800000" : "fsync:delay_enter=800000"}),
                     {"19200"});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        write_file(here / "THEIRS", theirs);
        fs::rename(here / "THEIRS", here / "DORINFO1.TMP");
        if (!flush_fails)
            bbs_puts_in_place(here / "DORINFO1.DEF", next_caller);
        auto const& result = run.wait();

        EXPECT_EQ(result.status, 1) << flush_fails;
        EXPECT_EQ(result.console, flush_fails ? "RATELOK1: cannot flush DORINFO1.TMP: Input/output error\n"
                                              : "RATELOK1: cannot rewrite DORINFO1.DEF: the BBS put new drop files "
                                                "in its place during the replace\n");
        EXPECT_EQ(read_file(here / "DORINFO1.TMP"), theirs) << flush_fails;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), flush_fails ? drop_file : next_caller);
    }
}

TEST_F(mid_run, a_fifo_the_bbs_puts_at_the_name_mid_run_is_never_opened_as_a_drop_file)
{
    REQUIRE_STRETCHED_CALLS(false);
    write_file(drop_path(), drop_file);
    node_run run(scratch.path(), stretched({"fsync:delay_enter=800000"}), {"19200"});
    wait_until_size(temp(), rewritten.size());
    ASSERT_EQ(mkfifo((scratch / "FIFO").c_str(), 0644), 0);
    fs::rename(scratch / "FIFO", drop_path());
    auto const& result = run.wait();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot open DORINFO1.DEF: not a regular file\n");
    EXPECT_EQ(fs::status(drop_path()).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(temp()));
}

// An sshd on 127.0.0.1 and an sshfs mount of its folder: a share that a
// board whose nodes run on several machines keeps its door folder on. What
// the server writes there, the run sees through the share only by a fresh
// open: the numbers belong to the names, and times are cached.
class share : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (char const* tool : {"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen", "/dev/fuse"}) {
            if (!fs::exists(tool)) {
                not_here = std::string(tool) + " is missing (Debian: apt-get install openssh-server sshfs)";
                return;
            }
        }
        if (geteuid() != 0 || node_program('1') == nullptr) {
            not_here = "the share is mounted by root, for this machine's own program";
            return;
        }
        keys = new scratch_directory;
        fs::create_directories(server());
        fs::create_directories(mounted());
        fs::create_directories("/run/sshd");
        for (char const* key : {"host", "user"})
            run({{"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (*keys / key).string()}, keys->path()});
        fs::copy_file(*keys / "user.pub", *keys / "authorized_keys");
        for (int port = 20000 + getpid() % 10000, tries = 0; tries < 20 && !mounted_here; ++port, ++tries) {
            auto const sshd = run({{"/usr/sbin/sshd", "-f", "/dev/null", "-o", "ListenAddress=127.0.0.1:" + std::to_string(port),
                                    "-o", "HostKey=" + (*keys / "host").string(), "-o",
                                    "AuthorizedKeysFile=" + (*keys / "authorized_keys").string(), "-o",
                                    "PidFile=" + (*keys / "sshd.pid").string(), "-o", "StrictModes=no", "-o",
                                    "PermitRootLogin=prohibit-password", "-o", "UsePAM=no", "-o",
                                    "Subsystem=sftp internal-sftp"},
                                   keys->path()});
            if (sshd.status != 0)
                continue;
            for (int wait = 0; wait < 20 && !mounted_here; ++wait) {
                mounted_here = run({{"/usr/bin/sshfs", "-o",
                                     "IdentityFile=" + (*keys / "user").string()
                                         + ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,port="
                                         + std::to_string(port),
                                     "root@127.0.0.1:" + server().string(), mounted().string()},
                                    keys->path()})
                                   .status
                               == 0;
                if (!mounted_here)
                    std::this_thread::sleep_for(100ms);
            }
        }
        if (!mounted_here)
            not_here = "cannot mount an sshfs share of an sshd on 127.0.0.1 here";
    }

    static void TearDownTestSuite()
    {
        if (keys == nullptr)
            return;
        if (mounted_here)
            run({{"/bin/umount", mounted().string()}, keys->path()});
        if (fs::exists(*keys / "sshd.pid"))
            run({{"/bin/sh", "-c", "kill $(cat sshd.pid)"}, keys->path()});
        delete keys;
        keys = nullptr;
    }

    void SetUp() override
    {
        if (!not_here.empty()) {
            if (std::getenv("CI") != nullptr && not_here.find("missing") != std::string::npos)
                FAIL() << not_here;
            GTEST_SKIP() << not_here;
        }
        REQUIRE_STRETCHED_CALLS(false);
    }

    static fs::path server() { return *keys / "server"; }
    static fs::path mounted() { return *keys / "mounted"; }

    static inline scratch_directory* keys = nullptr;
    static inline bool mounted_here = false;
    static inline std::string not_here;
};

TEST_F(share, the_next_callers_file_written_on_the_server_is_rewritten_and_never_overwritten)
{
    for (int round = 0; round < 3; ++round) {
        write_file(server() / "DORINFO1.DEF", drop_file);
        // Older than a step of the share's clock (sshfs gives whole seconds):
        // the times alone would say that nothing changed it since, and only
        // the rule that a share's file is known by what it holds sees it.
        std::this_thread::sleep_for(1100ms);
        node_run run(mounted(), stretched({"fsync:delay_enter=1000000"}), {"19200"});
        wait_until_size(mounted() / "DORINFO1.TMP", rewritten.size());
        bbs_puts_in_place(server() / "DORINFO1.DEF", next_caller);
        auto const& result = run.wait();

        EXPECT_EQ(result.status, 0) << "round " << round << ": " << result.console;
        EXPECT_EQ(read_file(server() / "DORINFO1.DEF"), rewritten_with("19200", next_caller)) << "round " << round;
        EXPECT_FALSE(fs::exists(server() / "DORINFO1.TMP")) << "round " << round;
    }
}

#else

TEST_F(mid_run, on_windows_a_reader_holding_up_the_replace_never_makes_it_overwrite_the_next_caller)
{
    write_file(drop_path(), drop_file);
    // A reader that does not let the file be deleted: Windows refuses the
    // run's rename while it holds it.
    HANDLE const reader = CreateFileW(drop_path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    node_run run(scratch.path(), {}, {"19200"});
    wait_until_size(temp(), rewritten.size());
    std::this_thread::sleep_for(300ms);
    // Meanwhile the BBS writes the next caller's file over the old one, in
    // place: a rename would be refused as the run's is. Then the reader
    // lets go. (A BBS whose rename lands in the moment between the run's
    // last look and its rename is overwritten: Windows swaps no names.)
    HANDLE const bbs = CreateFileW(drop_path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   TRUNCATE_EXISTING, 0, nullptr);
    ASSERT_NE(bbs, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(bbs, next_caller.data(), static_cast<DWORD>(next_caller.size()), &written, nullptr));
    ASSERT_EQ(written, next_caller.size());
    CloseHandle(bbs);
    std::this_thread::sleep_for(50ms);
    CloseHandle(reader);
    auto const& result = run.wait();

    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("19200", next_caller));
}

#endif

}  // namespace
