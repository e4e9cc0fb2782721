// The built programs where a drop file is shared: runs at once on one file,
// symbolic and hard links, files that are no drop file, and the limits of
// the disk and the process.
#include "support/program_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace test_support;

class shared : public program_fixture {
public:
    // Skipping here, before the test body starts, keeps each test of this fixture from running at
    // all on DOS, so the bodies need no check of their own.
    void SetUp() override
    {
        if (on_dos)
            GTEST_SKIP() << "DOS runs one program at a time and has no links, FIFOs or devices "
                            "in a folder, no file-size limits and no mounts";
    }

protected:
    // The program run by the shell, after `setup` (a redirection or a limit).
    outcome run_in_shell(std::string const& setup, std::string const& rate) const
    {
        // The word "sh" after the script becomes $0, so the program's words added below become
        // "$@" and keep their spaces unsplit. The rate is pasted into the script text instead.
        // `setup` must bring its own joiner: "ulimit -f 100 &&" with 19200 gives `ulimit -f 100 &&
        // exec "$@" 19200`. The exec puts the program in the shell's place, so it inherits the
        // limit or redirection and its exit status is the one reported.
        launch what{.command = {"/bin/sh", "-c", setup + " exec \"$@\" " + rate, "sh"},
                    .directory = scratch.path()};
        for (auto const& word : command_of(GetParam()))
            what.command.push_back(word);
        return test_support::run(what);
    }
};

// Runs started together, each with its own rate ("0" and "" show the usage
// screen), while a reader looks at the drop file all along.
struct together {
    // Index i belongs to rates[i], whatever order the runs finish in.
    std::vector<outcome> results;
    std::set<std::string> seen;  // every content the reader found
};

// Windows refuses to replace a file while a reader has it open (see
// README), so there the runs go unwatched.
#ifdef _WIN32
bool const watch_while_running = false;
#else
bool const watch_while_running = true;
#endif

// Starts the reader first, then one thread for each rate, and returns only when all of them have
// ended. The drop file must be written before the call, or the reader records the "(no drop file)"
// marker, which no expected content matches.
together run_together(shared const& test, std::vector<std::string> const& rates, fs::path const& drop_path)
{
    together outcome_of;
    // Sized before any thread starts: each run then writes only its own element, so the vector
    // needs no lock and never moves under a running thread.
    outcome_of.results.resize(rates.size());
    std::atomic<bool> running = true;
    std::thread reader([&] {
        // There is no pause between reads, so that even a short moment with a missing or
        // half-written file has a chance of being caught.
        while (running && watch_while_running) {
            if (fs::exists(drop_path))
                outcome_of.seen.insert(read_file(drop_path));
            else
                outcome_of.seen.insert("(no drop file)");
        }
    });
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        // `i` is captured by value because the loop changes it while the threads run; what is
        // captured by reference outlives them, as they are joined below.
        runs.emplace_back([&, i] {
            outcome_of.results[i] = rates[i].empty() ? test.run({}) : test.run({rates[i]});
        });
    }
    for (auto& r : runs)
        r.join();
    // The order matters: the flag falls only after the last run has ended, so the reader watches
    // them all, and the reader is joined before the result is returned because it still inserts
    // into `seen` until then.
    running = false;
    reader.join();
    return outcome_of;
}


// Every content the reader saw, and the file at the end, must be the old
// file or one run's complete rewrite; and the file at the end must be the
// rewrite of a run that said it succeeded.
void expect_only_whole_files(together const& outcome_of, std::vector<std::string> const& rates,
                             std::string const& old_file, std::string const& final_file)
{
    // Runs work on each other's output, yet every rewrite is computed from the old file. This
    // holds because a later rewrite replaces the speed an earlier one set: 1200 and then 2400 must
    // give the same bytes as 2400 alone.
    std::set<std::string> whole = {old_file};
    for (auto const& rate : rates)
        whole.insert(rewritten_with(rate, old_file));
    // Where the runs go unwatched `seen` is empty and this loop checks nothing; the checks of the
    // exit statuses and of the final file remain.
    for (auto const& content : outcome_of.seen)
        EXPECT_TRUE(whole.contains(content)) << "a reader saw " << content.size() << " bytes: "
                                             << content.substr(0, 120);
    bool final_is_a_successful_rewrite = false;
    // The order of turns is not fixed, so any successful rewrite may be the last one. At least one
    // rate must therefore be a real one, or the final check cannot pass.
    for (std::size_t i = 0; i < rates.size(); ++i) {
        auto const& result = outcome_of.results[i];
        bool const usage = rates[i].empty() || rates[i] == "0";
        EXPECT_EQ(result.status, usage ? 2 : 0) << rates[i] << ": " << result.console;
        if (!usage && result.status == 0 && final_file == rewritten_with(rates[i], old_file))
            final_is_a_successful_rewrite = true;
    }
    EXPECT_TRUE(final_is_a_successful_rewrite) << final_file.substr(0, 120);
}

TEST_P(shared, runs_at_once_take_turns_and_leave_one_whole_rewrite)
{
    // Small files, many overlaps; a larger one, long overlaps.
    std::string large = drop_file;
    // 20,000 lines of 72 bytes add 1,440,000 bytes to the small file.
    for (int i = 0; i < 20'000; ++i)
        large += "A LONG LINE AFTER THE SPEED LINE, AS SOME BBS PROGRAMS WRITE THEM.....\r\n";
    // Nine rewrites and three usage calls, mixed so that both kinds compete for the turn.
    std::vector<std::string> const rates = {"1200", "2400", "0",    "4800", "9600",  "",
                                            "14400", "19200", "0", "28800", "38400", "57600"};
    for (std::string const& old_file : {drop_file, large}) {
        for (int round = 0; round < 3; ++round) {
            // The last round left some run's speed in the file, so each round puts the old content
            // back before it compares with it.
            write_file(drop_path(), old_file);
            auto const outcome_of = run_together(*this, rates, drop_path());
            expect_only_whole_files(outcome_of, rates, old_file, read_file(drop_path()));
            // A usage screen may have had the last turn, and left its empty file.
            EXPECT_TRUE(!fs::exists(temp()) || read_file(temp()).empty());
        }
    }
}

TEST_P(shared, a_usage_call_during_a_rewrite_waits_for_it)
{
    // 64 << 20 is 67,108,864 bytes, all in one line, to keep the rewrite busy long enough for the
    // usage call to arrive in the middle of it.
    std::string const large = drop_file + std::string(64 << 20, 'x') + "\r\n";
    write_file(drop_path(), large);
    outcome rewrite;
    std::thread rewriting([&] { rewrite = run({"19200"}); });
    // The pause only makes the overlap likely. If the rewrite has already ended, or not yet begun,
    // the expected results are the same, so timing cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto const usage = run({"0"});
    rewriting.join();

    EXPECT_EQ(rewrite.status, 0) << rewrite.console;
    EXPECT_EQ(usage.status, 2) << usage.console;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 64 MiB strings on a failure.
    EXPECT_TRUE(read_file(drop_path()) == rewritten_with("19200", large));
}

TEST_P(shared, a_run_killed_at_work_leaves_the_next_one_a_whole_file)
{
    POSIX_ONLY("the shell's kill is a POSIX tool");
    std::string const large = drop_file + std::string(64 << 20, 'x') + "\r\n";
    write_file(drop_path(), large);
    // The first run is killed while it writes (or, on a fast disk, just
    // after); the second waits for its turn either way.
    launch both{.command = {"/bin/sh", "-c",
                            "\"$@\" 1111 & first=$!; sleep 0.1; \"$@\" 2222 & second=$!; sleep 0.05; "
                            "kill -9 $first; wait $second; echo second=$?",
                            "sh"},
                .directory = scratch.path()};
    for (auto const& word : command_of(GetParam()))
        both.command.push_back(word);
    auto const result = test_support::run(both);

    EXPECT_EQ(result.output, "second=0\n") << result.console;
    EXPECT_TRUE(read_file(drop_path()) == rewritten_with("2222", large));
    // Whatever temporary file the killed run left must be gone too, used up or removed by the
    // second run.
    EXPECT_EQ(names_in(scratch.path()), and_lock_file({drop_name()}));
}

TEST_P(shared, rewrites_the_file_a_symbolic_link_leads_to_and_keeps_the_link)
{
    POSIX_ONLY("symbolic links need a privilege");
    // A relative link target counts from the folder that holds the link, hence the "../" in each.
    // The '#' in names and targets is replaced by `numbered` before use.
    struct {
        char const* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        std::string file;  // where the drop file really is
    } const cases[] = {
        {"link_to_the_nodes_folder", {{"door/DORINFO#.DEF", "../node/DORINFO#.DEF"}}, "node/DORINFO#.DEF"},
        {"chain_of_links",
         {{"door/DORINFO#.DEF", "../chain/dorinfo#.def"}, {"chain/dorinfo#.def", "../node/DORINFO#.DEF"}},
         "node/DORINFO#.DEF"},
        {"link_to_a_lower_case_name", {{"door/DORINFO#.DEF", "../node/dorinfo#.def"}}, "node/dorinfo#.def"},
    };
    for (auto const& c : cases) {
        scratch_directory const here;
        for (char const* folder : {"door", "node", "chain"})
            fs::create_directory(here / folder);
        for (auto const& [name, target] : c.links)
            fs::create_symlink(numbered(target), here / numbered(name));
        write_file(here / numbered(c.file), drop_file);

        auto const result = run({"19200"}, {.directory = here / "door"});

        EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(here / numbered(c.file)), rewritten_with("19200")) << c.name;
        // read_symlink gives the link's own text without following it, and throws if a regular
        // file has taken the link's place.
        for (auto const& [name, target] : c.links)
            EXPECT_EQ(fs::read_symlink(here / numbered(name)), numbered(target)) << c.name;
        // Neither a temporary file nor a lock file may appear beside the link.
        EXPECT_EQ(names_in(here / "door"), std::vector<std::string>{drop_name()}) << c.name;
        // The turn is taken where the drop file is.
        EXPECT_EQ(names_in(here / "node"), and_lock_file({numbered(fs::path(c.file).filename().string())}))
            << c.name;
    }
}

TEST_P(shared, refuses_what_is_no_drop_file_and_writes_nothing)
{
    POSIX_ONLY("symbolic links, FIFOs and devices are POSIX files");
#ifndef _WIN32
    struct {
        char const* name;
        std::function<void(fs::path const&)> make;  // given the drop_path's folder
        std::string console;  // '#' is the node's digit
    } const cases[] = {
        {"link_to_another_file",
         [&](fs::path const& at) {
             write_file(at / "shadow", "root:x:0:0\n");
             fs::create_symlink("shadow", at / drop_name());
         },
         "cannot follow the link DORINFO#.DEF: it leads to shadow, which is not a drop file named DORINFO#.DEF"},
        {"link_to_a_device",
         [&](fs::path const& at) { fs::create_symlink("/dev/zero", at / drop_name()); },
         "cannot follow the link DORINFO#.DEF: it leads to /dev/zero, which is not a drop file named "
         "DORINFO#.DEF"},
        {"link_that_leads_nowhere",
         [&](fs::path const& at) { fs::create_symlink(numbered("node/DORINFO#.DEF"), at / drop_name()); },
         "cannot open DORINFO#.DEF: it links to node/DORINFO#.DEF, which does not exist"},
        // A name that would forge a line of its own in a log, and clear the
        // sysop's screen, is shown as plain characters.
        {"link_whose_target_holds_line_ends_and_escapes",
         [&](fs::path const& at) { fs::create_symlink("x\npwn::0:0::/root:/bin/sh\n\x1b[2J\\\xc3", at / drop_name()); },
         "cannot open DORINFO#.DEF: it links to x\\npwn::0:0::/root:/bin/sh\\n\\033[2J\\\\\\303, which does not "
         "exist"},
        {"link_to_itself", [&](fs::path const& at) { fs::create_symlink(drop_name(), at / drop_name()); },
         "cannot follow the link DORINFO#.DEF: it leads through more than 40 links"},
        // The drop file's name, then 40 more links, to a drop file.
        {"chain_of_41_links",
         [&](fs::path const& at) {
             fs::create_directory(at / "node");
             write_file(at / "node" / drop_name(), drop_file);
             fs::create_symlink("node/" + drop_name(), at / "L40");
             for (int i = 40; i > 1; --i)
                 fs::create_symlink("L" + std::to_string(i), at / ("L" + std::to_string(i - 1)));
             fs::create_symlink("L1", at / drop_name());
         },
         "cannot follow the link DORINFO#.DEF: it leads through more than 40 links"},
        {"fifo", [&](fs::path const& at) { ASSERT_EQ(mkfifo((at / drop_name()).c_str(), 0644), 0); },
         "cannot open DORINFO#.DEF: not a regular file"},
        {"link_to_a_fifo_named_as_the_drop_file",
         [&](fs::path const& at) {
             fs::create_directory(at / "node");
             ASSERT_EQ(mkfifo((at / "node" / drop_name()).c_str(), 0644), 0);
             fs::create_symlink("node/" + drop_name(), at / drop_name());
         },
         "cannot open node/DORINFO#.DEF: not a regular file"},
        {"folder", [&](fs::path const& at) { fs::create_directory(at / drop_name()); },
         "cannot open DORINFO#.DEF: not a regular file"},
        {"second_hard_link",
         [&](fs::path const& at) {
             write_file(at / "NODE1.DEF", drop_file);
             fs::create_hard_link(at / "NODE1.DEF", at / drop_name());
         },
         "cannot rewrite DORINFO#.DEF: it has another name (a hard link), which would keep the old "
         "content; make that name a symbolic link to it instead"},
    };
    for (auto const& c : cases) {
        scratch_directory const here;
        c.make(here.path());
        auto const before = names_in(here.path());
        std::string const shadow_before = fs::exists(here / "shadow") ? read_file(here / "shadow") : "";

        auto const result = run({"19200"}, {.directory = here.path()});

        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.console, numbered("RATELOK#: " + c.console + "\n")) << c.name;
        EXPECT_EQ(names_in(here.path()), before) << c.name;
        if (fs::exists(here / "NODE1.DEF")) {
            EXPECT_EQ(read_file(here / "NODE1.DEF"), drop_file) << c.name;
        }
        if (fs::exists(here / "shadow")) {
            EXPECT_EQ(read_file(here / "shadow"), shadow_before) << c.name;
        }
    }
#endif
}

#ifndef _WIN32
// A small file system of its own, where the test may mount one (as root).
class small_file_system {
public:
    explicit small_file_system(fs::path where, std::size_t kib) : where_(std::move(where))
    {
        fs::create_directory(where_);
        std::string const options = "size=" + std::to_string(kib) + "k";
        mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~small_file_system()
    {
        if (mounted_)
            umount(where_.c_str());
    }
    bool mounted() const { return mounted_; }
    bool make_read_only() const
    {
        return mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    unsigned long free_blocks() const
    {
        struct statvfs status {};
        statvfs(where_.c_str(), &status);
        return status.f_bfree;
    }

private:
    fs::path where_;
    bool mounted_ = false;
};
#endif

TEST_P(shared, a_full_or_read_only_disk_leaves_the_old_file_and_frees_what_it_took)
{
    POSIX_ONLY("the test mounts a file system");
#ifndef _WIN32
    small_file_system const disk(scratch / "disk", 256);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here (it takes root)";
    // Large enough that its copy cannot fit beside it.
    std::string const large = drop_file + std::string(160 << 10, 'x') + "\r\n";
    write_file(scratch / "disk" / drop_name(), large);
    auto const free_before = disk.free_blocks();

    auto result = run({"19200"}, {.directory = scratch / "disk"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, numbered("RATELOK#: cannot write DORINFO#.TMP: No space left on device\n"));
    EXPECT_EQ(read_file(scratch / "disk" / drop_name()), large);
    EXPECT_EQ(names_in(scratch / "disk"), and_lock_file({drop_name()}));
    // The count was taken before the lock file existed, so equality also requires that file to
    // occupy no blocks.
    EXPECT_EQ(disk.free_blocks(), free_before);

    // The lock file from the first run is still there, so what fails now is opening it for
    // writing, not creating it.
    ASSERT_TRUE(disk.make_read_only());
    result = run({"19200"}, {.directory = scratch / "disk"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console,
              numbered("RATELOK#: cannot lock DORINFO#.DEF: cannot open DORINFO#.LCK: Read-only file system\n"));
    EXPECT_EQ(read_file(scratch / "disk" / drop_name()), large);
#endif
}

TEST_P(shared, a_file_size_limit_stops_the_run_with_a_reason)
{
    POSIX_ONLY("ulimit is a POSIX limit");
    std::string const large = drop_file + std::string(1 << 20, 'x') + "\r\n";
    write_file(drop_path(), large);

    // The limit is far below the 1 MiB file in any shell's block size. Passing it raises SIGXFSZ,
    // which by default kills the process, so status 1 with a message requires that the program
    // outlives the signal and sees the failed write.
    auto const result = run_in_shell("ulimit -f 100 &&", "19200");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, numbered("RATELOK#: cannot write DORINFO#.TMP: File too large\n"));
    EXPECT_TRUE(read_file(drop_path()) == large);
    EXPECT_EQ(names_in(scratch.path()), and_lock_file({drop_name()}));
}

TEST_P(shared, closed_standard_streams_never_become_its_files)
{
    POSIX_ONLY("the shell closes the streams");
    write_file(drop_path(), drop_file);
    auto result = run_in_shell("exec 1>&- 2>&-;", "0");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(read_file(temp()), "");
    EXPECT_EQ(read_file(drop_path()), drop_file);

    // The console alone closed: the lock file, opened to be written, would
    // take its number, and the usage screen would be written into it, which
    // then holds up every door.
    result = run_in_shell("exec 2>&-;", "0");
    EXPECT_EQ(result.status, 2);
    result = run_in_shell("", "38400");
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("38400"));

    result = run_in_shell("exec 0<&- 1>&- 2>&-;", "19200");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(drop_path()), rewritten_with("19200"));
}

TEST_P(shared, a_console_that_has_gone_changes_no_exit_status)
{
    POSIX_ONLY("a pipe without a reader is a signal on POSIX systems only");
    // A launch script pipes the messages into a logger that has ended.
    launch gone{.command = command_of(GetParam()), .directory = scratch.path(), .console_gone = true};
    // Writing to a pipe without a reader raises SIGPIPE, which would end the program by a signal
    // in place of its own status. With no drop file even a call without a rate must give 1; once
    // the file exists, the usage call below gives 2.
    auto result = test_support::run(gone);
    EXPECT_EQ(result.status, 1);  // no drop file

    write_file(drop_path(), drop_file);
    gone.command.push_back("0");
    result = test_support::run(gone);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(read_file(drop_path()), drop_file);
}

TEST_P(shared, copies_a_run_of_ctrl_z_inside_a_big_file_in_blocks)
{
    POSIX_ONLY("strace counts the system calls");
    // With a launcher in front, strace would follow the launcher and not the program itself.
    if (*launcher != '\0' || !fs::exists("/usr/bin/strace"))
        GTEST_SKIP() << "strace counts the calls of a program run here (Debian: apt-get install strace)";
    std::string const ctrl_z(64 << 20, '\x1a');
    struct {
        char const* name;
        std::string before_the_run;  // what the data before it ends with
    } const cases[] = {
        {"after a line end", "\r\n"},
        // Held until more data shows it was no end-of-file mark.
        {"after a line without its end", "-1"},
    };
    for (auto const& c : cases) {
        // "LAST" after the run proves that the Ctrl-Z bytes are data, so all of them must reach
        // the rewritten file.
        std::string const file = drop_file + "MORE" + c.before_the_run + ctrl_z + "LAST\r\n";
        write_file(drop_path(), file);
        // LeakSanitizer cannot work under ptrace: in a sanitized build it is off.
        launch traced{.command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-e",
                                  "trace=write", "-o", "WRITES.LOG"},
                      .directory = scratch.path()};
        traced.command.push_back(GetParam().path);
        traced.command.push_back("19200");
        auto const result = test_support::run(traced);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_TRUE(read_file(drop_path()) == rewritten_with("19200", file)) << c.name;

        std::string const log = read_file(scratch / "WRITES.LOG");
        fs::remove(scratch / "WRITES.LOG");
        // strace writes a line for each call and escapes line ends inside the data, so counting
        // newlines counts the writes, plus a few lines such as the exit notice.
        auto const writes = std::count(log.begin(), log.end(), '\n');
        // A held run goes out in blocks of 16 KiB: 4096 writes for 64 MiB,
        // where a write for every few bytes would be millions.
        EXPECT_LE(writes, 4096 + 1024 + 16) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(program, shared, testing::ValuesIn(representatives()), program_test_name);

}  // namespace
