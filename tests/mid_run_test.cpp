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
#include <functional>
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
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // The sysop's user may not write the drop file, so it may not open the
    // lock file either: its run touched nothing, and said why.
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.console, "RATELOK1: cannot lock DORINFO1.DEF: cannot open DORINFO1.LCK: Permission denied\n"
                             "RATELOK1: it lets in only the users who may write DORINFO1.DEF as its owner, group and "
                             "mode say: run the door as one of them, or give DORINFO1.LCK the owner and group of "
                             "DORINFO1.DEF\n");
}

// The lock file's permission bits, owner and group.
struct file_mode {
    unsigned permissions;
    unsigned owner;
    unsigned group;
    bool operator==(file_mode const&) const = default;
};

std::ostream& operator<<(std::ostream& out, file_mode const& mode)
{
    return out << std::oct << mode.permissions << std::dec << " " << mode.owner << ":" << mode.group;
}

file_mode mode_of(fs::path const& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return {0, 0, 0};
    return {static_cast<unsigned>(status.st_mode & 07777), status.st_uid, status.st_gid};
}

// The drop file `bytes` at `path`, with `permissions`, owner and group.
void write_owned(fs::path const& path, std::string const& bytes, file_mode mode)
{
    write_file(path, bytes);
    ASSERT_EQ(chown(path.c_str(), mode.owner, mode.group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode.permissions), 0);
}

TEST_F(mid_run, the_lock_file_lets_in_exactly_the_users_who_may_write_the_drop_file)
{
    REQUIRE_STRETCHED_CALLS(true);
    // Root's run makes it, whatever its umask: for the drop file's owner
    // alone, or its group too, or everyone, as the drop file may be written.
    struct {
        file_mode drop;
        char const* umask;
        file_mode lock;
    } const cases[] = {
        {{0644, door_user, door_user}, "022", {0600, door_user, door_user}},
        {{0664, door_user, other_user}, "077", {0660, door_user, other_user}},
        {{0666, 0, 0}, "077", {0666, 0, 0}},
        {{0640, door_user, other_user}, "000", {0600, door_user, other_user}},
    };
    for (auto const& c : cases) {
        scratch_directory const here;
        write_owned(here / "DORINFO1.DEF", drop_file, c.drop);
        auto const result = shell(here.path(), std::string("umask ") + c.umask + "; exec \"$1\" 19200");
        EXPECT_EQ(result.status, 0) << c.drop << ": " << result.console;
        EXPECT_EQ(mode_of(here / "DORINFO1.LCK"), c.lock) << c.drop;
        EXPECT_EQ(mode_of(here / "DORINFO1.DEF"), c.drop);
    }
}

TEST_F(mid_run, root_and_a_member_of_the_drop_files_group_share_one_turn)
{
    REQUIRE_STRETCHED_CALLS(true);
    // The board writes the drop file as the door user, for the door's group;
    // the sysop's runs are root's, the door's a member's of the group (not
    // the file's owner). Whoever comes first, the others open the same lock
    // file and wait for their turn.
    constexpr unsigned member = 2;
    std::vector<std::string> const as_member = {"setpriv", "--reuid=2", "--regid=2", "--groups=1"};
    ASSERT_EQ(chown(scratch.path().c_str(), 0, other_user), 0);
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read
                                        | fs::perms::others_exec);
    write_owned(drop_path(), drop_file, {0664, door_user, other_user});
    auto const first = run_in(scratch.path(), {}, {"19200"});
    EXPECT_EQ(first.status, 0) << first.console;

    // Root's run holds the turn a while; the member's, started meanwhile,
    // waits for it, then rewrites what root's left.
    std::vector<std::string> slowed = stretched({"fsync:delay_enter=1500000"});
    node_run root_run(scratch.path(), slowed, {"38400"});
    wait_until_size(temp(), rewritten.size());
    auto const members_run = run_in(scratch.path(), as_member, {"57600"});
    auto const& roots = root_run.wait();
    EXPECT_EQ(roots.status, 0) << roots.console;
    EXPECT_EQ(members_run.status, 0) << members_run.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("57600"));
    // The member may give the new file the group but not the owner: the
    // group stays the door's, so that the door may still write it.
    EXPECT_EQ(mode_of(drop_path()), (file_mode{0664, member, other_user}));

    // The lock file follows the drop file's owner, who alone may give it
    // another mode: root's run makes it anew for the member, whose run gave
    // the drop file its own user.
    auto const last = run_in(scratch.path(), {}, {"19200"});
    EXPECT_EQ(last.status, 0) << last.console;
    EXPECT_EQ(read_file(drop_path()), rewritten);
    EXPECT_EQ(mode_of(drop_path()), (file_mode{0664, member, other_user}));
    EXPECT_EQ(mode_of(scratch / "DORINFO1.LCK"), (file_mode{0660, member, other_user}));
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF"}));
}

// How many names the file at `path` has; 0 where none is there.
unsigned links_of(fs::path const& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_nlink) : 0;
}

TEST_F(mid_run, a_file_at_the_lock_files_name_is_used_only_if_it_is_one_and_made_anew_if_it_lets_in_others)
{
    REQUIRE_STRETCHED_CALLS(true);
    // What a user who may write in the folder puts at the lock file's name,
    // or what an earlier run or the sysop left there, beside root's 0644
    // drop file. The run opens each without following a link or waiting,
    // and writes to it only if it holds a lock file's bytes (nothing, or a
    // record with its mark): any other keeps its mode and its bytes. One
    // that lets in anyone but the drop file's writers (root), or has another
    // name, or another owner, is made anew, never given another mode; the
    // file it was keeps its mode, bytes and other names.
    std::string const not_a_lock_file = "RATELOK1: cannot lock DORINFO1.DEF: DORINFO1.LCK is not a lock file of this "
                                        "program's\nRATELOK1: remove it while no door starts: the next run makes it "
                                        "anew\n";
    struct {
        char const* name;
        char const* plant;  // a shell script, run in the folder; "$1" is the program
        char const* console;
        char const* target;  // the file whose mode and bytes must stay
    } const cases[] = {
        {"a door's own file, renamed there", "printf saved >GAME.DAT && chmod 600 GAME.DAT && mv GAME.DAT DORINFO1.LCK",
         not_a_lock_file.c_str(), "DORINFO1.LCK"},
        {"a file of root's of a record's size", "printf %072d 7 >DORINFO1.LCK && chmod 600 DORINFO1.LCK",
         not_a_lock_file.c_str(), "DORINFO1.LCK"},
        {"a file of zeros of a record's size", "head -c 72 /dev/zero >DORINFO1.LCK && chmod 600 DORINFO1.LCK",
         not_a_lock_file.c_str(), "DORINFO1.LCK"},
        {"a FIFO", "mkfifo -m 600 DORINFO1.LCK", not_a_lock_file.c_str(), "DORINFO1.LCK"},
        {"a symbolic link to a file of root's", "touch ../SECRET && chmod 600 ../SECRET && ln -s ../SECRET DORINFO1.LCK",
         "RATELOK1: cannot lock DORINFO1.DEF: cannot open DORINFO1.LCK: Too many levels of symbolic links\n",
         "../SECRET"},
        {"a second name of a file of root's", "touch ../SECRET && chmod 600 ../SECRET && ln ../SECRET DORINFO1.LCK", "",
         "../SECRET"},
        {"a second name of the lock file, in a folder of another user's", "\"$1\" 9600 && ln DORINFO1.LCK ../OTHER", "",
         "../OTHER"},
        {"an empty file the sysop made, which lets the group read", "touch DORINFO1.LCK && chmod 640 DORINFO1.LCK", "",
         ""},
        {"one an earlier run made while the drop file was 0666",
         "chmod 666 DORINFO1.DEF && \"$1\" 9600 && chmod 644 DORINFO1.DEF", "", ""},
        {"one of another user's", "touch DORINFO1.LCK && chmod 600 DORINFO1.LCK && chown 65534 DORINFO1.LCK", "", ""},
    };
    for (auto const& c : cases) {
        scratch_directory const box;
        fs::path const here = box / "door";
        fs::create_directory(here);
        write_file(here / "DORINFO1.DEF", drop_file);
        ASSERT_EQ(shell(here, c.plant).status, 0) << c.name;
        fs::path const target = here / c.target;
        file_mode const before = mode_of(target);
        std::string const bytes = fs::is_regular_file(target) ? read_file(target) : "";
        auto const result = run_in(here, {}, {"19200"});

        bool const used = *c.console == '\0';
        EXPECT_EQ(result.status, used ? 0 : 1) << c.name;
        EXPECT_EQ(result.console, c.console) << c.name;
        if (*c.target != '\0') {
            EXPECT_EQ(mode_of(target), before) << c.name;
            if (fs::is_regular_file(target)) {
                EXPECT_EQ(read_file(target), bytes) << c.name;
            }
        }
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), used ? rewritten : drop_file) << c.name;
        EXPECT_FALSE(fs::exists(here / "DORINFO1.TMP")) << c.name;
        if (used) {
            EXPECT_EQ(mode_of(here / "DORINFO1.LCK"), (file_mode{0600, 0, 0})) << c.name;
            EXPECT_EQ(links_of(here / "DORINFO1.LCK"), 1u) << c.name;
            // Once made anew, it stays.
            struct stat made {};
            ASSERT_EQ(lstat((here / "DORINFO1.LCK").c_str(), &made), 0);
            auto const next = run_in(here, {}, {"38400"});
            EXPECT_EQ(next.status, 0) << c.name << ": " << next.console;
            struct stat after {};
            ASSERT_EQ(lstat((here / "DORINFO1.LCK").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, made.st_ino) << c.name;
        }
    }
}

TEST_F(mid_run, a_user_who_may_not_write_the_drop_file_can_neither_hold_up_its_door_nor_write_the_lock_file)
{
    REQUIRE_STRETCHED_CALLS(true);
    // A 0755 folder of root's with a 0644 drop file, after a first run. A
    // user in none of its groups takes every lock it can on every file
    // there, the folder too, and appends where it can; the door's run does
    // not wait for it.
    write_file(drop_path(), drop_file);
    ASSERT_EQ(run_in(scratch.path(), {}, {"19200"}).status, 0);
    std::vector<std::string> const names = {".", "DORINFO1.DEF", "DORINFO1.LCK"};
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t const outsider = fork();
    ASSERT_GE(outsider, 0);
    if (outsider == 0) {
        // Only system calls from here: the test's process has forked.
        if (setgroups(0, nullptr) != 0 || setgid(other_user) != 0 || setuid(other_user) != 0)
            _exit(1);
        char opened = '0';
        for (auto const& name : names) {
            std::string const path = (scratch / name).string();
            int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
            bool const writable = fd >= 0;
            if (fd < 0)
                fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0)
                continue;
            struct flock lock {};
            lock.l_type = writable ? F_WRLCK : F_RDLCK;
            fcntl(fd, F_OFD_SETLK, &lock);
            if (name == "DORINFO1.LCK")
                opened = '1';
        }
        int const appended = open((scratch / "DORINFO1.LCK").c_str(), O_WRONLY | O_APPEND);
        if (appended >= 0 && write(appended, "x", 1) == 1)
            opened = '2';
        if (write(report[1], &opened, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(report[1]);
    char opened = '?';
    ASSERT_EQ(read(report[0], &opened, 1), 1);
    close(report[0]);
    auto const result = run_in(scratch.path(), {}, {"38400"});
    kill(outsider, SIGKILL);
    waitpid(outsider, nullptr, 0);

    EXPECT_EQ(opened, '0') << "the outsider opened the lock file";
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("38400"));
    EXPECT_EQ(mode_of(scratch / "DORINFO1.LCK"), (file_mode{0600, 0, 0}));
}

// A process of user `user` that holds the lock on the lock file in
// `folder`, named `name` as prctl names it, until killed; or -1 where it
// could not take it.
pid_t lock_holder(fs::path const& folder, unsigned user, char const* name)
{
    int report[2];
    if (pipe(report) != 0)
        return -1;
    pid_t const holder = fork();
    if (holder == 0) {
        // Only system calls from here: the test's process has forked.
        char held = '0';
        if (setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0) {
            int const fd = open((folder / "DORINFO1.LCK").c_str(), O_RDWR | O_NONBLOCK);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0 && prctl(PR_SET_NAME, name) == 0)
                held = '1';
        }
        if (write(report[1], &held, 1) != 1 || held != '1')
            _exit(1);
        pause();
        _exit(0);
    }
    close(report[1]);
    char held = '0';
    bool const reported = holder > 0 && read(report[0], &held, 1) == 1;
    close(report[0]);
    if (!reported || held != '1') {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        return -1;
    }
    return holder;
}

void end_lock_holder(pid_t holder)
{
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

TEST_F(mid_run, a_lock_file_that_lets_in_others_holds_up_a_door_for_one_wait_at_most)
{
    REQUIRE_STRETCHED_CALLS(true);
    // Made by a run while the drop file was 0666, and kept when the board
    // made it 0644: a user in none of its groups holds its lock for good.
    // The run waits its ten seconds for it, then makes it anew, for root
    // alone, and goes on; the next run does not wait.
    write_file(drop_path(), drop_file);
    fs::permissions(drop_path(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    ASSERT_EQ(run_in(scratch.path(), {}, {"9600"}).status, 0);
    fs::permissions(drop_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                     | fs::perms::others_read);
    pid_t const outsider = lock_holder(scratch.path(), other_user, "outsider");
    ASSERT_GT(outsider, 0) << "the outsider could not lock the lock file";
    auto const result = run_in(scratch.path(), {}, {"19200"});
    auto const next = run_in(scratch.path(), {"timeout", "5"}, {"38400"});
    end_lock_holder(outsider);

    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(result.console, "RATELOK1: the lock on DORINFO1.LCK has been held for 10 seconds, and it let in users who "
                              "may not write DORINFO1.DEF: it is made anew\n");
    EXPECT_EQ(next.status, 0) << next.console;
    EXPECT_EQ(read_file(drop_path()), rewritten_with("38400"));
    EXPECT_EQ(mode_of(scratch / "DORINFO1.LCK"), (file_mode{0600, 0, 0}));
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, a_lock_holders_name_is_shown_as_plain_characters)
{
    REQUIRE_STRETCHED_CALLS(false);
    // A process of root's, who may write the drop file, holds the turn past
    // the wait; the name it gave itself holds a line end and an escape
    // sequence, which must neither start a line of their own in the log nor
    // reach the sysop's terminal.
    write_file(drop_path(), drop_file);
    ASSERT_EQ(run_in(scratch.path(), {}, {"9600"}).status, 0);
    pid_t const holder = lock_holder(scratch.path(), 0, "x\npwn\x1b[2J\\");
    ASSERT_GT(holder, 0) << "the holder could not lock the lock file";
    auto const result = run_in(scratch.path(), {}, {"19200"});
    end_lock_holder(holder);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot lock DORINFO1.DEF: the lock on DORINFO1.LCK has been held for 10 "
                              "seconds by process " + std::to_string(holder) + " (x\\npwn\\033[2J\\\\)\n");
    EXPECT_EQ(read_file(drop_path()), rewritten_with("9600"));
}

TEST_F(mid_run, a_link_is_followed_only_where_the_folders_owner_or_the_user_running_made_it)
{
    REQUIRE_STRETCHED_CALLS(true);
    // A door folder of root's that a group may write, and a folder of
    // root's that nobody else may enter, which holds a drop file; the node's
    // folder of another user, who may link to the file there as the board
    // does. A link at the door folder's drop file name that another user
    // put there is never followed: the line says the same whether its
    // target is there or not, and nothing is made beside the target.
    fs::create_directories(scratch / "private");
    fs::permissions(scratch / "private", fs::perms::owner_all);
    write_file(scratch / "private" / "DORINFO1.DEF", drop_file);
    struct {
        char const* name;
        char const* folder;
        unsigned folder_owner;
        char const* target;
        unsigned link_owner;
        bool followed;
    } const cases[] = {
        {"another user's link to a file of root's", "door", 0, "../private/DORINFO1.DEF", other_user, false},
        {"another user's link to no file", "door", 0, "../private/nothing/DORINFO1.DEF", other_user, false},
        {"root's link", "door", 0, "../private/DORINFO1.DEF", 0, true},
        {"the folder owner's link", "node", door_user, "../private/DORINFO1.DEF", door_user, true},
    };
    for (auto const& c : cases) {
        fs::path const folder = scratch / c.folder;
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, other_user), 0);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
        fs::create_symlink(c.target, folder / "DORINFO1.DEF");
        ASSERT_EQ(lchown((folder / "DORINFO1.DEF").c_str(), c.link_owner, other_user), 0);
        write_file(scratch / "private" / "DORINFO1.DEF", drop_file);
        auto const result = run_in(folder, {}, {"19200"});
        if (c.followed) {
            EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
            EXPECT_EQ(read_file(scratch / "private" / "DORINFO1.DEF"), rewritten) << c.name;
            continue;
        }
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.console, "RATELOK1: cannot follow the link DORINFO1.DEF: only a link of the folder's owner "
                                  "or of the user running is followed\n")
            << c.name;
        EXPECT_EQ(read_file(scratch / "private" / "DORINFO1.DEF"), drop_file) << c.name;
        EXPECT_EQ(names_in(scratch / "private"), std::vector<std::string>{"DORINFO1.DEF"}) << c.name;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"DORINFO1.DEF"}) << c.name;
    }
}

TEST_F(mid_run, a_lock_file_replaced_before_a_run_locks_it_is_never_taken_for_the_turn)
{
    REQUIRE_STRETCHED_CALLS(false);
    // The first run has opened the lock file and waits a moment and a half
    // to lock it; meanwhile a sysop replaces the lock file, and a second run
    // takes the new one's lock and works for two seconds. The lock the first
    // then takes is of a file no longer at the name: it is no turn, and the
    // first waits for the second, then rewrites what it left.
    write_file(drop_path(), drop_file);
    ASSERT_EQ(run_in(scratch.path(), {}, {"9600"}).status, 0);
    std::string const script = "echo $$ >../PID; exec strace -o /dev/null -P DORINFO1.LCK "
                               "-e inject=fcntl:delay_enter=1500000:when=1 \"$0\" 19200";
    fs::create_directory(scratch / "door");
    fs::rename(drop_path(), scratch / "door" / "DORINFO1.DEF");
    fs::rename(scratch / "DORINFO1.LCK", scratch / "door" / "DORINFO1.LCK");
    fs::path const door = scratch / "door";
    node_run first(door, {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/bin/sh", "-c", script}, {});
    // Once the first run's program has the lock file open.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    bool opened = false;
    while (!opened && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        auto const child = shell(scratch.path(), "pgrep -P $(cat PID 2>/dev/null) 2>/dev/null");
        std::string const pid = child.output.substr(0, child.output.find('\n'));
        std::error_code none;
        if (pid.empty())
            continue;
        for (auto const& fd : fs::directory_iterator("/proc/" + pid + "/fd", none))
            opened = opened || fs::read_symlink(fd.path(), none).filename() == "DORINFO1.LCK";
    }
    ASSERT_TRUE(opened) << "the first run never opened the lock file";
    write_file(door / "NEW.LCK", "");
    fs::rename(door / "NEW.LCK", door / "DORINFO1.LCK");
    node_run second(door, stretched({"fsync:delay_enter=2000000"}), {"38400"});
    auto const& later = second.wait();
    auto const& earlier = first.wait();

    EXPECT_EQ(earlier.status, 0) << earlier.console;
    EXPECT_EQ(later.status, 0) << later.console;
    // The first rewrote last: it waited for the second.
    EXPECT_EQ(read_file(door / "DORINFO1.DEF"), rewritten_with("19200"));
    EXPECT_EQ(names_in(door), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, a_fifo_at_the_temporary_files_name_when_the_run_starts_over_ends_the_run)
{
    REQUIRE_STRETCHED_CALLS(false);
    // While the run flushes, the BBS puts the next caller in place, and a
    // user who may write in the folder puts a FIFO where the run's
    // temporary file was: the run, starting over, must not wait for a
    // reader of it, holding its turn.
    write_file(drop_path(), drop_file);
    node_run run(scratch.path(), stretched({"fsync:delay_enter=1000000"}), {"19200"});
    wait_until_size(temp(), rewritten.size());
    bbs_puts_in_place(drop_path(), next_caller);
    fs::remove(temp());
    ASSERT_EQ(mkfifo(temp().c_str(), 0644), 0);
    auto const& result = run.wait();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot empty DORINFO1.TMP: No such device or address\n");
    EXPECT_EQ(read_file(drop_path()), next_caller);
    EXPECT_EQ(fs::status(temp()).type(), fs::file_type::fifo);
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
        if (c.old_times) {
            ASSERT_EQ(next_caller.size(), drop_file.size());
        }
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
    // Where the file system swaps names, and where it refuses (as a FUSE
    // file system may): there the check before the rename alone sees it.
    for (bool const swaps : {true, false}) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        std::vector<std::string> calls = {"fsync:delay_enter=1000000"};
        if (!swaps)
            calls.push_back("renameat2:error=EINVAL:when=1");
        node_run run(here.path(), stretched(calls), {"19200"});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        write_in_place(here / "DORINFO1.DEF", next_caller, true);
        auto const& result = run.wait();

        EXPECT_EQ(result.status, 0) << swaps << ": " << result.console;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("19200", next_caller)) << swaps;
    }
}

TEST_F(mid_run, a_write_in_place_with_the_old_times_just_before_the_swap_is_told_by_what_came_out)
{
    REQUIRE_STRETCHED_CALLS(false);
    // The swap waits a second to begin, after the check before it: the BBS
    // writes the next caller into the drop file itself then, same size, and
    // sets its time of last write back. What the swap takes out is the file
    // read, by its number, size and times but for the change time, which
    // any swap moves: only what it holds tells. It goes back, and the next
    // caller's is rewritten. The run's swaps are counted: three (the swap,
    // the swap back, the swap of the new rewrite) show that the write came
    // in that moment, and not before the check; a loaded machine tries again.
    int reached = 0;
    for (int round = 0; round < 3 && reached == 0; ++round) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        fs::path const log = here / "STRACE.LOG";
        node_run run(here.path(),
                     {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-o", log.string(), "-e",
                      "trace=renameat2", "-e", "inject=renameat2:delay_enter=1000000:when=1"},
                     {"19200"});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        std::this_thread::sleep_for(400ms);
        write_in_place(here / "DORINFO1.DEF", next_caller, true);
        auto const& result = run.wait();

        EXPECT_EQ(result.status, 0) << result.console;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("19200", next_caller)) << "round " << round;
        reached += count_of(read_file(log), "RENAME_EXCHANGE") == 3;
    }
    EXPECT_EQ(reached, 1) << "the write never came between the check and the swap";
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
        std::vector<std::string> stretched_calls;
        std::chrono::milliseconds before_the_write;
        int rounds;
    } const cases[] = {
        {"before the check", {"fsync:delay_enter=300000"}, 0ms, 20},
        {"between the check and the swap", {"renameat2:delay_enter=700000:when=1"}, 200ms, 5},
        // Where the file system refuses the swap, the check before the
        // rename is the one that compares what the file holds.
        {"before the check, where names cannot be swapped",
         {"fsync:delay_enter=300000", "renameat2:error=EINVAL:when=1"}, 0ms, 20},
    };
    for (auto const& c : cases) {
        int overwritten = 0;
        for (int round = 0; round < c.rounds; ++round) {
            write_file(disk / "DORINFO1.DEF", drop_file);
            node_run run(disk, stretched(c.stretched_calls), {"19200"});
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
    // Frozen as a sysop's Ctrl-Z would freeze it, once it has its turn: at
    // its first flush it is sent SIGSTOP, and the second run starts once
    // strace has seen it stop, however long that takes. In a session of its
    // own: the kernel sends SIGHUP to a stopped process whose process group
    // the exit of another process leaves without a parent in its session.
    std::string const script =
        "log=$(mktemp); setsid strace -o $log -e trace=fsync -e inject=fsync:signal=SIGSTOP:when=1 \"$1\" 19200 & "
        "first=$!; "
        "until grep -q 'stopped by SIGSTOP' $log; do sleep 0.01; done; holder=$(pgrep -P $first); "
        "echo holder=$holder; since=$(date +%s%N); \"$1\" 38400; echo second=$?; "
        "[ $(( ($(date +%s%N) - since) / 1000000 )) -ge 9900 ] && echo waited; "
        "kill -CONT $holder; wait $first; echo first=$?; rm -f $log";
    auto const result = shell(scratch.path(), script);

    // It waited the ten seconds it says, no less, and says which process
    // holds the turn: the frozen run, strace's child.
    std::string const holder = result.output.substr(0, result.output.find('\n')).substr(sizeof "holder=" - 1);
    EXPECT_EQ(result.output, "holder=" + holder + "\nsecond=1\nwaited\nfirst=0\n");
    EXPECT_EQ(result.console, "RATELOK1: cannot lock DORINFO1.DEF: the lock on DORINFO1.LCK has been held for 10 "
                              "seconds by process " + holder + " (RATELOK1)\n");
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

TEST_F(mid_run, a_stop_signal_during_the_error_stop_waits_for_it_and_the_run_ends_with_its_error)
{
    REQUIRE_STRETCHED_CALLS(false);
    fs::create_directory(scratch / "door");
    write_file(scratch / "door" / "DORINFO1.DEF", drop_file);
    // The flush fails; the error stop's removal of the temporary file then
    // lasts two seconds (as every removal of it does), and SIGTERM comes
    // meanwhile, while the file is still there. The error stop ends as it
    // began: its line, status 1, no file.
    auto const result = shell(
        scratch / "door",
        signalled("strace -o /dev/null -e inject=fsync:error=EIO:when=1 -e inject=unlink:delay_enter=2000000",
                  "[ $((tries = tries + 1)) -gt 2000 ] || { [ \"$(cat DORINFO1.TMP 2>/dev/null | wc -c)\" = "
                      + std::to_string(rewritten.size()) + " ] && sleep 0.3 && [ -e DORINFO1.TMP ] && echo reached; }",
                  "TERM"));

    EXPECT_EQ(result.output, "reached\nstatus=1\n");
    EXPECT_EQ(result.console, "RATELOK1: cannot flush DORINFO1.TMP: Input/output error\n");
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
    // The run's second look at its temporary file's name is the look at
    // what the swap took out. Where it fails, that goes back, and the drop
    // file is the one read; where the swap back fails too, the rewrite
    // stands, what came out is kept at the temporary file's name, and the
    // next run finishes the swap.
    struct {
        char const* name;
        std::vector<std::string> injections;
        char const* console;
        std::string const& drop_file_after;
    } const cases[] = {
        {"the look fails", {"newfstatat:error=EIO:when=2"},
         "RATELOK1: cannot look at DORINFO1.TMP: Input/output error\n", drop_file},
        {"the look and the swap back fail", {"newfstatat:error=EIO:when=2", "renameat2:error=EIO:when=2"},
         "RATELOK1: cannot put back DORINFO1.DEF after the swap; it is kept as DORINFO1.TMP: Input/output error\n",
         rewritten},
    };
    for (auto const& c : cases) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        auto const result = run_in(here.path(), stretched(c.injections, "DORINFO1.TMP"), {"19200"});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.console, c.console) << c.name;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), c.drop_file_after) << c.name;
        if (c.drop_file_after == drop_file) {
            EXPECT_EQ(names_in(here.path()), with_lock_file({"DORINFO1.DEF"})) << c.name;
            continue;
        }
        EXPECT_EQ(read_file(here / "DORINFO1.TMP"), drop_file) << c.name;
        auto const next = run_in(here.path(), {}, {"38400"});
        EXPECT_EQ(next.status, 0) << c.name << ": " << next.console;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("38400")) << c.name;
        EXPECT_EQ(names_in(here.path()), with_lock_file({"DORINFO1.DEF"})) << c.name;
    }

    // The old drop file, swapped out, cannot be removed: the new one is in
    // place all the same, and the next run removes the old one.
    write_file(drop_path(), drop_file);
    auto result = run_in(scratch.path(), stretched({"unlink:error=EBUSY:when=2+"}, "DORINFO1.TMP"), {"19200"});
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
        if (viewed.status == 0) {
            EXPECT_EQ(final_file, rewritten_with("19200")) << "round " << round << ": " << direct.console;
        }
        if (direct.status == 0) {
            EXPECT_EQ(final_file, rewritten_with("38400")) << "round " << round << ": " << viewed.console;
        }
        EXPECT_TRUE(viewed.status == 0 || direct.status == 0) << viewed.console << direct.console;
        rounds_with_a_failure += viewed.status != 0 || direct.status != 0;
        fs::remove(folder / "DORINFO1.TMP");
    }
    run({{"/bin/umount", view.string()}, scratch.path()});
    // Unless the runs met, the test showed nothing.
    EXPECT_GT(rounds_with_a_failure, 0);
}

TEST_F(mid_run, a_put_back_that_fails_keeps_the_bbs_file_and_the_next_run_puts_it_in_place)
{
    REQUIRE_STRETCHED_CALLS(false);
    // The BBS puts the next caller's file in place between the check and
    // the swap (the run's look at its own file lasts a second there), and
    // the swap that would put it back fails; where the rename that would
    // keep it fails too, it stays where the swap took it.
    struct {
        char const* failing_renames;
        char const* kept_as;
    } const cases[] = {{"renameat2:error=EIO:when=2", "DORINFO1.NEW"}, {"renameat2:error=EIO:when=2+", "DORINFO1.TMP"}};
    for (auto const& c : cases) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        node_run run(here.path(), stretched({"newfstatat:delay_exit=1000000:when=1", c.failing_renames}, "DORINFO1.TMP"),
                     {"19200"});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        std::this_thread::sleep_for(300ms);
        bbs_puts_in_place(here / "DORINFO1.DEF", next_caller);
        auto const& result = run.wait();

        EXPECT_EQ(result.status, 1) << c.kept_as;
        EXPECT_EQ(result.console, std::string("RATELOK1: cannot put back DORINFO1.DEF as the BBS wrote it during the "
                                              "rewrite; it is kept as ") + c.kept_as + ": Input/output error\n");
        EXPECT_EQ(read_file(here / c.kept_as), next_caller);
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten) << c.kept_as;

        // The drop file is still the failed run's rewrite of the older
        // caller's: the next run puts the BBS's file in its place, and
        // rewrites that one.
        auto const next = run_in(here.path(), {}, {"38400"});
        EXPECT_EQ(next.status, 0) << c.kept_as << ": " << next.console;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("38400", next_caller)) << c.kept_as;
        EXPECT_EQ(names_in(here.path()), with_lock_file({"DORINFO1.DEF"})) << c.kept_as;
    }
}

TEST_F(mid_run, a_put_back_that_fails_never_replaces_a_file_already_at_the_kept_name)
{
    REQUIRE_STRETCHED_CALLS(false);
    // As above, the swap that would put the BBS's file back fails; a file has
    // been put at the kept name meanwhile. The keep replaces nothing: the
    // BBS's file stays where the swap took it. The next run cannot tell which
    // of the two is the BBS's, and stops, naming one, removing neither.
    std::string const planted = "somebody's file\r\n";
    write_file(drop_path(), drop_file);
    node_run run(scratch.path(), stretched({"newfstatat:delay_exit=1000000:when=1", "renameat2:error=EIO:when=2"},
                                           "DORINFO1.TMP"),
                 {"19200"});
    wait_until_size(temp(), rewritten.size());
    std::this_thread::sleep_for(300ms);
    write_file(scratch / "DORINFO1.NEW", planted);
    bbs_puts_in_place(drop_path(), next_caller);
    auto const& result = run.wait();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot put back DORINFO1.DEF as the BBS wrote it during the rewrite; it is "
                              "kept as DORINFO1.TMP: Input/output error\n");
    EXPECT_EQ(read_file(scratch / "DORINFO1.NEW"), planted);
    EXPECT_EQ(read_file(temp()), next_caller);

    auto const next = run_in(scratch.path(), {}, {"38400"});
    EXPECT_EQ(next.status, 1) << next.console;
    EXPECT_EQ(next.console.rfind("RATELOK1: cannot rewrite DORINFO1.DEF: DORINFO1.NEW beside it may be", 0), 0u)
        << next.console;
    EXPECT_EQ(read_file(scratch / "DORINFO1.NEW"), planted);
    EXPECT_EQ(read_file(temp()), next_caller);
    EXPECT_EQ(read_file(drop_path()), rewritten);
}

TEST_F(mid_run, a_run_killed_between_its_swap_and_the_end_of_it_never_leaves_the_next_run_an_older_caller)
{
    REQUIRE_STRETCHED_CALLS(false);
    // The first swap lasts a second once it is done, and the run is killed
    // then (as a power cut would stop it). Where the BBS put the next
    // caller's file in place just before the swap (while the run's look at
    // its own file lasts a second), the swap took that one out; else it took
    // out the file the run read.
    std::string const caller_after = rewritten_with("9600", next_caller);
    enum class since { nothing, bbs_put_another_in_place, bbs_put_the_rewrites_bytes_in_place, emptied, opened };
    struct {
        char const* name;
        bool bbs_wrote;
        since then;  // once the run was killed
        bool next_run_stops;
    } const cases[] = {
        {"the swap took out the file read", false, since::nothing, false},
        {"the swap took out the BBS's file", true, since::nothing, false},
        {"the swap took out the BBS's file, and the BBS put another in place since", true,
         since::bbs_put_another_in_place, true},
        // The file read is known by what it holds: nobody's newer caller.
        {"the swap took out the file read, and the BBS put another in place since", false,
         since::bbs_put_another_in_place, false},
        // A file of the BBS's own, though it holds what the rewrite held: a
        // caller who called again at the locked rate.
        {"the swap took out the BBS's file, and the BBS put the rewrite's bytes in place since", true,
         since::bbs_put_the_rewrites_bytes_in_place, true},
        // An empty file is nobody's drop file, and never goes in place.
        {"the swap took out the BBS's file, which was emptied since", true, since::emptied, false},
        // Others could have written the record: it tells nothing.
        {"the swap took out the BBS's file, and the lock file lets in every user since", true, since::opened, true},
    };
    for (auto const& c : cases) {
        scratch_directory const here;
        write_file(here / "DORINFO1.DEF", drop_file);
        std::string const script =
            "echo $$ >PID; exec strace -o /dev/null -P DORINFO1.TMP -e inject=newfstatat:delay_exit=1000000:when=1 "
            "-e inject=renameat2:delay_exit=1000000:when=1 \"$0\" 19200";
        node_run run(here.path(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/bin/sh", "-c", script}, {});
        wait_until_size(here / "DORINFO1.TMP", rewritten.size());
        std::this_thread::sleep_for(300ms);
        if (c.bbs_wrote)
            bbs_puts_in_place(here / "DORINFO1.DEF", next_caller);
        // Once the swap has put the rewrite in place.
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (read_file(here / "DORINFO1.DEF") != rewritten && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(read_file(here / "DORINFO1.DEF"), rewritten) << c.name << ": the swap was never seen";
        shell(here.path(), "kill -KILL $(pgrep -P $(cat PID))");
        run.wait();
        fs::remove(here / "PID");
        ASSERT_EQ(read_file(here / "DORINFO1.TMP"), c.bbs_wrote ? next_caller : drop_file)
            << c.name << ": killed before or after the moment";
        // The record names this boot, after its mark: one of another boot
        // tells of a caller gone with it.
        std::string const boot_text = read_file("/proc/sys/kernel/random/boot_id");
        std::string boot;
        for (std::size_t at = 0; at + 1 < boot_text.size(); at += boot_text[at] == '-' ? 1 : 2) {
            if (boot_text[at] != '-')
                boot.push_back(static_cast<char>(std::stoi(boot_text.substr(at, 2), nullptr, 16)));
        }
        ASSERT_EQ(boot.size(), 16u);
        EXPECT_EQ(read_file(here / "DORINFO1.LCK").substr(8, 16), boot) << c.name;

        std::string const in_place_since = c.then == since::bbs_put_another_in_place ? caller_after
                                           : c.then == since::bbs_put_the_rewrites_bytes_in_place ? rewritten
                                                                                                  : "";
        if (!in_place_since.empty())
            bbs_puts_in_place(here / "DORINFO1.DEF", in_place_since);
        if (c.then == since::emptied)
            fs::resize_file(here / "DORINFO1.TMP", 0);
        if (c.then == since::opened)
            fs::permissions(here / "DORINFO1.LCK", fs::perms::owner_write | fs::perms::group_write
                                                       | fs::perms::others_write,
                            fs::perm_options::add);

        auto const next = run_in(here.path(), {}, {"38400"});
        std::string const drop_before = in_place_since.empty() ? rewritten : in_place_since;
        if (c.next_run_stops) {
            // Either may be the caller's: both stay, and the line names them.
            EXPECT_EQ(next.status, 1) << c.name;
            EXPECT_EQ(next.console, "RATELOK1: cannot rewrite DORINFO1.DEF: DORINFO1.TMP beside it may be the drop "
                                    "file the BBS wrote during an earlier run, which could not be put in its place\n"
                                    "RATELOK1: if DORINFO1.TMP is the caller's, rename it to DORINFO1.DEF; otherwise "
                                    "remove it\n");
            EXPECT_EQ(read_file(here / "DORINFO1.DEF"), drop_before) << c.name;
            EXPECT_EQ(read_file(here / "DORINFO1.TMP"), next_caller) << c.name;
            continue;
        }
        EXPECT_EQ(next.status, 0) << c.name << ": " << next.console;
        // The BBS's file goes back where the drop file is still the rewrite;
        // the caller's file as the BBS wrote it (whatever its rate) is then
        // rewritten.
        std::string const callers = c.then == since::bbs_put_another_in_place   ? next_caller
                                    : c.bbs_wrote && c.then == since::nothing ? next_caller
                                                                                : drop_file;
        EXPECT_EQ(read_file(here / "DORINFO1.DEF"), rewritten_with("38400", callers)) << c.name;
        EXPECT_EQ(names_in(here.path()), with_lock_file({"DORINFO1.DEF"})) << c.name;
    }
}

TEST_F(mid_run, a_run_killed_before_its_replace_leaves_its_rewrite_out_of_place)
{
    REQUIRE_STRETCHED_CALLS(true);
    // A run swaps its rewrite in; the next is killed as it flushes its own,
    // at the temporary file's name. The swap before it is over, and tells
    // the run after nothing: what is there is a left-over, and never the
    // drop file. So too where the lock
    // file lets in others (another user's, in a sticky folder, which the
    // door's user can neither give another mode nor make anew): there a
    // record would leave in doubt what that rewrite is.
    for (bool const lock_lets_in_others : {false, true}) {
        scratch_directory const here;
        fs::path const drop = here / "DORINFO1.DEF";
        write_file(drop, drop_file);
        std::vector<std::string> as = {};
        if (lock_lets_in_others) {
            fs::permissions(here.path(), fs::perms::all | fs::perms::sticky_bit);
            ASSERT_EQ(::chown(drop.c_str(), door_user, door_user), 0);
            write_file(here / "DORINFO1.LCK", "");
            ASSERT_EQ(::chown((here / "DORINFO1.LCK").c_str(), other_user, other_user), 0);
            fs::permissions(here / "DORINFO1.LCK", fs::perms::owner_read | fs::perms::owner_write
                                                       | fs::perms::group_read | fs::perms::group_write
                                                       | fs::perms::others_read | fs::perms::others_write);
            as = as_user(door_user);
        }
        auto const first = run_in(here.path(), as, {"19200"});
        ASSERT_EQ(first.status, 0) << lock_lets_in_others << ": " << first.console;
        // strace as root, as the other moments are made: the door's user may
        // not reach the program's folder to look at it (a build in a folder of
        // root's own).
        std::vector<std::string> killing = {"strace", "-o", "/dev/null", "-e", "inject=fsync:signal=SIGKILL:when=1"};
        killing.insert(killing.end(), as.begin(), as.end());
        auto const killed = run_in(here.path(), killing, {"38400"});
        ASSERT_NE(killed.status, 0) << lock_lets_in_others;
        ASSERT_EQ(read_file(here / "DORINFO1.TMP"), rewritten_with("38400"))
            << lock_lets_in_others << ": killed before or after the moment";

        auto const next = run_in(here.path(), as, {"9600"});
        EXPECT_EQ(next.status, 0) << lock_lets_in_others << ": " << next.console;
        EXPECT_EQ(read_file(drop), rewritten_with("9600")) << lock_lets_in_others;
        EXPECT_EQ(names_in(here.path()), with_lock_file({"DORINFO1.DEF"})) << lock_lets_in_others;
    }
}

TEST_F(mid_run, a_kept_file_that_no_record_explains_is_never_removed)
{
    // A kept file with no record of a run that kept it, beside the drop
    // file: either may be the caller's. The run stops and names both.
    write_file(drop_path(), drop_file);
    write_file(scratch / "DORINFO1.NEW", next_caller);
    auto result = run_in(scratch.path(), {}, {"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot rewrite DORINFO1.DEF: DORINFO1.NEW beside it may be the drop file the "
                              "BBS wrote during an earlier run, which could not be put in its place\n"
                              "RATELOK1: if DORINFO1.NEW is the caller's, rename it to DORINFO1.DEF; otherwise remove "
                              "it\n");
    EXPECT_EQ(read_file(drop_path()), drop_file);
    EXPECT_EQ(read_file(scratch / "DORINFO1.NEW"), next_caller);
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
    // The run's swaps are counted: the swap, then five swaps back.
    fs::path const log = scratch / "STRACE.LOG";
    node_run run(scratch.path(),
                 stretched({"newfstatat:delay_exit=500000:when=1", "renameat2:delay_enter=300000"}, "DORINFO1.TMP",
                           log.string()),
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
    std::string const calls = read_file(log);
    EXPECT_EQ(count_of(calls, "RENAME_EXCHANGE"), 6) << calls;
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

// A moment of a run: its `nth` call of `call` lasts a second (on entering
// it, or where `after`, on its way out), and `act` runs once strace shows
// that call begun: what another program could do in that moment.
struct moment {
    std::string call;
    int nth;
    bool after;
    std::function<void()> act;
};

// A run of node 1's program in `here` with `moments`, in order, of its
// calls on `path` (or on any file, where `path` is empty).
outcome with_moments_at(scratch_directory const& here, std::string const& path, std::vector<moment> const& moments)
{
    scratch_directory const aside;
    fs::path const log = aside / "STRACE.LOG";
    std::vector<std::string> injections;
    std::string traced;
    for (auto const& m : moments) {
        injections.push_back(m.call + ":delay_" + (m.after ? "exit" : "enter") + "=1000000:when=" + std::to_string(m.nth));
        traced += (traced.empty() ? "" : ",") + m.call;
    }
    auto prefix = stretched(injections, path, log.string());
    prefix.insert(prefix.begin() + 3, {"-e", "trace=" + traced});
    node_run run(here.path(), prefix, {"19200"});
    for (auto const& m : moments) {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        auto const begun = [&] {
            std::string const text = fs::exists(log) ? read_file(log) : "";
            int calls = 0;
            for (auto at = text.find(m.call + "("); at != std::string::npos; at = text.find(m.call + "(", at + 1))
                ++calls;
            return calls >= m.nth;
        };
        while (!begun() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        m.act();
    }
    // Less the line in which strace says where the path it was given leads.
    outcome result = run.wait();
    if (auto const line = result.console.find("strace: Requested path"); line != std::string::npos)
        result.console.erase(line, result.console.find('\n', line) + 1 - line);
    return result;
}

outcome with_a_moment_at(scratch_directory const& here, std::string const& call, std::string const& path, int nth,
                         bool after, std::function<void()> const& act)
{
    return with_moments_at(here, path, {{call, nth, after, act}});
}

TEST_F(mid_run, what_another_user_plants_between_a_look_and_an_open_is_never_written_read_or_given_a_mode)
{
    REQUIRE_STRETCHED_CALLS(true);
    // The door folder may be written by another user, who owns a file of
    // their own beside it (or one of root's, by a second name) and a secret
    // one elsewhere that only root may read. Each moment is the one between
    // a run's look at a name, or its removal of what was there, and its open.
    std::string const victims = "a file of another user's\n";
    std::string const secret = "ROOT ONLY\r\nSYSOP\r\nJOHN\r\nDOE\r\nCOM1\r\n2400 BAUD,N,8,1\r\n0\r\n";
    struct plant {
        char const* name;
        char const* call;
        char const* path;
        int nth;
        bool after;
        char const* console;
    } const plants[] = {
        // The drop file's open, once a look found a regular file there: a
        // link to a file the run's user alone may read, which a rewrite
        // would copy into the folder.
        {"a link at the drop file's name", "openat", "DORINFO1.DEF", 1, false,
         "RATELOK1: cannot open DORINFO1.DEF: Too many levels of symbolic links\n"},
        // The temporary file's create, once a left-over is removed: a second
        // name of another user's file, which the rewrite would fill and give
        // the drop file's owner.
        {"a second name at the temporary file's name", "openat", "DORINFO1.TMP", 1, false,
         "RATELOK1: cannot create DORINFO1.TMP: File exists\n"},
        // The lock file's create, once its open found none: a second name of
        // another user's file, which would be given the lock file's owner and
        // mode, and a record.
        {"a second name at the lock file's name", "openat", "DORINFO1.LCK", 2, false,
         "RATELOK1: cannot lock DORINFO1.DEF: DORINFO1.LCK is not a lock file of this program's\n"
         "RATELOK1: remove it while no door starts: the next run makes it anew\n"},
    };
    for (auto const& p : plants) {
        scratch_directory const here;
        scratch_directory const roots;
        fs::permissions(here.path(), fs::perms::all);
        write_file(here / "DORINFO1.DEF", drop_file);
        write_file(roots / "DORINFO1.DEF", secret);
        fs::permissions(roots.path(), fs::perms::owner_all);
        fs::path const theirs = here / "THEIRS";
        write_file(theirs, victims);
        ASSERT_EQ(::chown(theirs.c_str(), other_user, other_user), 0);
        fs::path const at = here / p.path;
        auto const result = with_a_moment_at(here, p.call, p.path, p.nth, p.after, [&] {
            if (std::string(p.path) == "DORINFO1.DEF") {
                fs::create_symlink(roots / "DORINFO1.DEF", here / "LINK");
                fs::rename(here / "LINK", at);
            } else {
                fs::create_hard_link(theirs, at);
            }
        });

        EXPECT_EQ(result.status, 1) << p.name;
        EXPECT_EQ(result.console, p.console) << p.name;
        struct stat after{};
        ASSERT_EQ(::stat(theirs.c_str(), &after), 0);
        EXPECT_EQ(read_file(theirs), victims) << p.name;
        EXPECT_EQ(after.st_uid, other_user) << p.name;
        EXPECT_EQ(after.st_mode & 07777, 0644u) << p.name;
        EXPECT_EQ(read_file(roots / "DORINFO1.DEF"), secret) << p.name;
        for (auto const& entry : fs::directory_iterator(here.path()))
            if (entry.symlink_status().type() == fs::file_type::regular)
                EXPECT_EQ(read_file(entry.path()).find("ROOT ONLY"), std::string::npos) << p.name << ": " << entry;
    }
}

TEST_F(mid_run, a_file_of_the_same_size_put_at_the_temporary_files_name_is_never_put_in_place)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Another program (a run whose lock does not reach this one's) takes the
    // temporary file for a left-over while the run flushes it, and puts its
    // own there, of the same size.
    write_file(drop_path(), drop_file);
    std::string theirs = rewritten;
    theirs.replace(theirs.find("JOHN"), 4, "EVIL");
    auto const result = with_a_moment_at(scratch, "fsync", "", 1, false, [&] {
        write_file(scratch / "THEIRS", theirs);
        fs::rename(scratch / "THEIRS", temp());
    });

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot rename DORINFO1.TMP: another program has removed or replaced it: a "
                              "run whose lock does not reach this one's (through a FUSE view of the folder, such as "
                              "bindfs) may be at work\n");
    EXPECT_EQ(read_file(drop_path()), drop_file);
    EXPECT_EQ(read_file(temp()), theirs);
}

TEST_F(mid_run, the_first_two_runs_ever_make_one_lock_file_between_them)
{
    REQUIRE_STRETCHED_CALLS(false);
    // No lock file yet: one run finds none, and while it is about to make
    // it, another run makes it and does its work. The first then takes the
    // one the other made.
    write_file(drop_path(), drop_file);
    outcome other;
    auto const first = with_a_moment_at(scratch, "openat", "DORINFO1.LCK", 2, false,
                                        [&] { other = run_in(scratch.path(), {}, {"19200"}); });

    EXPECT_EQ(other.status, 0) << other.console;
    EXPECT_EQ(first.status, 0) << first.console;
    EXPECT_EQ(read_file(drop_path()), rewritten);
    EXPECT_EQ(names_in(scratch.path()), with_lock_file({"DORINFO1.DEF"}));
}

TEST_F(mid_run, a_link_put_at_the_temporary_files_name_before_a_restart_is_never_opened)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Once the check has passed, the BBS puts the next caller in place: the
    // swap takes that out, and puts it back. In the moment before the run
    // opens its own file again to write it anew, another program puts a
    // link there, to a file of its choice (a device, whose very open does
    // something), which the run must never open.
    write_file(drop_path(), drop_file);
    write_file(scratch / "VICTIM", "a file of someone else's\n");
    auto const result = with_moments_at(scratch, "DORINFO1.TMP",
                                        {{"newfstatat", 1, true, [&] { bbs_puts_in_place(drop_path(), next_caller); }},
                                         {"openat", 2, false, [&] {
                                              fs::create_symlink(scratch / "VICTIM", scratch / "LINK");
                                              fs::rename(scratch / "LINK", temp());
                                          }}});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot empty DORINFO1.TMP: Too many levels of symbolic links\n");
    EXPECT_EQ(read_file(drop_path()), next_caller);
    EXPECT_TRUE(fs::is_symlink(temp()));
    EXPECT_EQ(read_file(scratch / "VICTIM"), "a file of someone else's\n");
}

TEST_F(mid_run, a_fifo_fed_without_end_where_the_run_reads_what_a_swap_took_out_never_holds_it_up)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Once the swap has taken out the file read, and before the run opens
    // it to tell it by what it holds, another program puts a FIFO there,
    // and feeds it for as long as the run lasts. A FIFO is nobody's drop
    // file: the run reads nothing of it.
    write_file(drop_path(), drop_file);
    std::atomic<bool> running = true;
    std::atomic<bool> fed_to_the_end = false;
    int fifo = -1;
    std::thread feeder;
    auto const result = with_a_moment_at(scratch, "openat", "DORINFO1.TMP", 2, false, [&] {
        ASSERT_EQ(mkfifo((scratch / "FIFO").c_str(), 0644), 0);
        fifo = ::open((scratch / "FIFO").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        fs::rename(scratch / "FIFO", temp());
        // Kept full: each block the run reads is written again at once.
        feeder = std::thread([&] {
            std::string const block(4096, 'x');
            for (auto const until = std::chrono::steady_clock::now() + 20s; running;) {
                if (std::chrono::steady_clock::now() > until) {
                    fed_to_the_end = true;
                    return;
                }
                if (::write(fifo, block.data(), block.size()) < 0)
                    std::this_thread::yield();
            }
        });
    });
    running = false;
    if (feeder.joinable())
        feeder.join();
    ::close(fifo);

    EXPECT_FALSE(fed_to_the_end) << "the run read the FIFO for as long as it was fed";
    // Taken for a file the BBS put in place before the swap, it goes back
    // to the drop file's name, and the run stops there, having read none of
    // it (a run that read it would stop at the first moment the FIFO was
    // empty, or never).
    EXPECT_EQ(result.status, 1) << result.console;
    EXPECT_EQ(result.console, "RATELOK1: cannot open DORINFO1.DEF: not a regular file\n");
}

TEST_F(mid_run, the_temporary_file_is_the_run_users_alone_until_it_has_the_drop_files_mode)
{
    REQUIRE_STRETCHED_CALLS(false);
    // Another user who opened it in the moment after its create could read
    // the caller's drop file, or write it, once it is in place.
    write_file(drop_path(), drop_file);
    fs::permissions(drop_path(), fs::perms::owner_read | fs::perms::owner_write);
    mode_t const umask = ::umask(0);
    fs::perms made = fs::perms::unknown;
    auto const result = with_a_moment_at(scratch, "openat", "DORINFO1.TMP", 1, true, [&] {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(temp()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        made = fs::status(temp()).permissions();
    });
    ::umask(umask);

    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(made, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(drop_path()), rewritten);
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

TEST_F(mid_run, on_windows_the_bbs_may_open_the_drop_file_to_write_it_whenever_a_run_reads_it)
{
    // The BBS opens the drop file to write it, over and over, while runs
    // rewrite it: a run's read never refuses it, nor its write the run's.
    std::atomic<bool> opening = true;
    std::atomic<int> opened = 0;
    std::atomic<int> refused = 0;
    std::thread bbs([&] {
        while (opening) {
            HANDLE const file = CreateFileW(drop_path().c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                ++opened;
                CloseHandle(file);
            } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
                ++refused;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 20; ++round) {
        write_file(drop_path(), drop_file);
        auto const result = run({command({}, {"19200"}), scratch.path()});
        EXPECT_EQ(result.status, 0) << "round " << round << ": " << result.console;
        EXPECT_EQ(read_file(drop_path()), rewritten) << "round " << round;
    }
    opening = false;
    bbs.join();
    EXPECT_EQ(refused, 0);
    EXPECT_GT(opened, 20);
}

TEST_F(mid_run, on_windows_a_link_planted_at_the_temporary_files_name_is_never_written)
{
    // Another user plants, as fast as the name is free, a second name of a
    // file of theirs (or one they would have the run overwrite) where the
    // run makes its temporary file: from the moment a left-over is removed
    // to the moment the new file is made.
    fs::path const victim = scratch / "VICTIM.DAT";
    std::string const victims = "not the run's to write\r\n";
    write_file(victim, victims);
    std::atomic<bool> planting = true;
    std::atomic<int> planted = 0;
    std::thread planter([&] {
        while (planting) {
            if (CreateHardLinkW(temp().c_str(), victim.c_str(), nullptr))
                ++planted;
        }
    });
    for (int round = 0; round < 20; ++round) {
        write_file(drop_path(), drop_file);
        auto const result = run({command({}, {"19200"}), scratch.path()});
        ASSERT_EQ(read_file(victim), victims) << "round " << round << ": " << result.console;
        std::string const now = read_file(drop_path());
        EXPECT_TRUE(now == drop_file || now == rewritten) << "round " << round;
        EXPECT_TRUE(result.status == 0 || result.status == 1) << "round " << round << ": " << result.console;
    }
    planting = false;
    planter.join();
    EXPECT_GT(planted, 20);
}

#endif

}  // namespace
