// The built programs, run in scratch directories on real drop files.
#include "rate_values.hpp"
#include "support/program_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::string const usage_screen = eol + "To run use command: RATELOK BAUD" + eol
                                 + "BAUD = Locked Port Rate" + eol + "Example:" + eol
                                 + "RATELOK 19200" + eol + eol;

class node : public program_fixture {
protected:
    // The exit status of a run with each of `tails` as its command tail, in
    // turn; on DOS all in one DOSBox session.
    std::vector<int> statuses_of_runs_with(std::vector<std::string> const& tails) const
    {
        if (on_dos)
            return dosbox_statuses_of_runs_with(GetParam(), scratch.path(), tails);
        std::vector<int> statuses;
        for (auto const& tail : tails) {
            launch whole;
            whole.raw_command_line = " " + tail;
            statuses.push_back(run({tail}, whole).status);
        }
        return statuses;
    }
};

TEST_P(node, rewrites_its_own_drop_file_and_leaves_no_temporary_file)
{
    write_file(drop_path(), drop_file);
    // Another node's drop file in the same folder is none of its business.
    std::string const other = for_node("DORINFO#.DEF", GetParam().digit == '1' ? '2' : '1');
    write_file(scratch / other, drop_file);

    auto const result = run({"19200"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(read_file(drop_path()), with_speed_line("19200 BAUD,N,8,1"));
    EXPECT_EQ(read_file(scratch / other), drop_file);
    EXPECT_EQ(names_in(scratch.path()), and_lock_file({drop_name(), other}));
}

TEST_P(node, rewrites_only_the_rate_whatever_the_drop_file_holds)
{
    using namespace std::string_literals;  // "..."s keeps a NUL
    std::string const lines = "BBS\r\nSAM\r\nSYSOP\r\nCOM1\r\n";
    struct {
        char const* name;
        std::string before;
        std::string after;
    } const cases[] = {
        {"LF line ends", "A\nB\nC\nD\n2400 BAUD,N,8,1\nE\n", "A\nB\nC\nD\n19200 BAUD,N,8,1\nE\n"},
        {"CR line ends", "A\rB\rC\rD\r2400 BAUD,N,8,1\rE\r", "A\rB\rC\rD\r19200 BAUD,N,8,1\rE\r"},
        {"a run of Ctrl-Z at the end", lines + "2400 BAUD,N,8,1\r\n-1\r\n\x1a\x1a\x1a",
         lines + "19200 BAUD,N,8,1\r\n-1\r\n\x1a\x1a\x1a"},
        {"no last line end before the Ctrl-Z", lines + "2400 BAUD,N,8,1\r\n-1\x1a\x1a",
         lines + "19200 BAUD,N,8,1\r\n-1\r\n\x1a\x1a"},
        {"8-bit bytes, NUL and Ctrl-Z within",
         "M\x9a" "LLER\r\n\0\r\nB\x1a" "C\r\nD\r\n2400\xff BAUD,N,8,1\r\n\x8e\r\n"s,
         "M\x9a" "LLER\r\n\0\r\nB\x1a" "C\r\nD\r\n19200 BAUD,N,8,1\r\n\x8e\r\n"s},
    };
    for (auto const& c : cases) {
        write_file(drop_path(), c.before);
        auto const result = run({"19200"});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(drop_path()), c.after) << c.name;
    }
}

TEST_P(node, shows_the_usage_screen_for_a_rate_that_is_no_number_or_zero)
{
    // Every other rate worth zero is in the value table below.
    for (std::vector<std::string> const& arguments : std::vector<std::vector<std::string>>{{}, {"0"}}) {
        std::string const shown = arguments.empty() ? "(nothing)" : arguments.front();
        write_file(drop_path(), drop_file);
        auto const result = run(arguments);
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.console, usage_screen) << shown;
        EXPECT_EQ(read_file(drop_path()), drop_file) << shown;
        // The temporary file was made before the rate was looked at.
        EXPECT_EQ(read_file(temp()), "") << shown;
    }
}

TEST_P(node, puts_the_whole_command_line_in_as_the_rate)
{
    struct {
        std::vector<std::string> arguments;
        std::string speed_line;
    } const cases[] = {
        {{"19200", "fast"}, "19200 fast BAUD,N,8,1"},
        {{"-300"}, "-300 BAUD,N,8,1"},
        {{"0.5"}, "0.5 BAUD,N,8,1"},
        {{"38400,E"}, "38400,E BAUD,N,8,1"},
#ifndef _WIN32
        // POSIX joins the arguments, blanks and all; DOS skips the blanks
        // after the program's name.
        {{" 9600"}, on_dos ? "9600 BAUD,N,8,1" : " 9600 BAUD,N,8,1"},
#endif
    };
    for (auto const& c : cases) {
        write_file(drop_path(), drop_file);
        auto const result = run(c.arguments);
        EXPECT_EQ(result.status, 0) << c.speed_line;
        EXPECT_EQ(read_file(drop_path()), with_speed_line(c.speed_line));
    }
}

TEST_P(node, takes_the_command_line_as_it_stands_after_the_name_and_its_blanks)
{
    if (!on_windows && !on_dos)
        GTEST_SKIP() << "a POSIX program gets its arguments, not its command line";
    write_file(drop_path(), drop_file);
    launch raw;
    raw.raw_command_line = " \t 19200  fast ";
    auto const result = run({}, raw);
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(drop_path()), with_speed_line("19200  fast  BAUD,N,8,1"));
}

TEST_P(node, shows_the_usage_screen_exactly_where_the_rate_is_worth_zero)
{
    write_file(drop_path(), drop_file);
    std::vector<std::string> tails;
    std::vector<int> expected;
    for (auto const& c : test_support::value_cases) {
        // A DOS command tail holds at most 126 bytes.
        if (on_dos && std::strlen(c.text) > 126)
            continue;
        tails.push_back(c.text);
        // A rate too long for the speed line (77 bytes, and its CR LF) is
        // refused (see below).
        bool const too_long = std::strlen(c.text) + std::strlen(" BAUD,N,8,1") > 77;
        expected.push_back(c.expected == 0 ? 2 : too_long ? 1 : 0);
    }
    auto const statuses = statuses_of_runs_with(tails);
    ASSERT_EQ(statuses.size(), tails.size());
    for (std::size_t i = 0; i < tails.size(); ++i)
        EXPECT_EQ(statuses[i], expected[i]) << '"' << tails[i] << '"';
    // Each rewrite worked on the drop file as the one before left it.
    EXPECT_EQ(read_file(drop_path()).substr(0, 36), drop_file.substr(0, 36));
}

TEST_P(node, says_where_to_run_it_when_there_is_no_drop_file)
{
    for (std::vector<std::string> const& arguments :
         std::vector<std::vector<std::string>>{{"19200"}, {}}) {
        auto const result = run(arguments);
        EXPECT_EQ(result.status, 1);
        std::string const first_line = program_name() + ": cannot open " + drop_name() + ": ";
        std::string const hint = program_name() + ": run it in the folder that holds "
                                 + drop_name() + ": cd to that folder, then run "
                                 + program_name() + " 19200" + eol;
        if (on_windows) {
            // The reason is in the system's words, which differ between versions.
            EXPECT_EQ(result.console.rfind(first_line, 0), 0u) << result.console;
            EXPECT_TRUE(result.console.ends_with(eol + hint)) << result.console;
        } else {
            std::string const reason = on_dos ? "File not found" : "No such file or directory";
            EXPECT_EQ(result.console, first_line + reason + eol + hint);
        }
        EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{});
    }
}

TEST_P(node, stops_on_a_drop_file_that_ends_before_its_fifth_line)
{
    struct {
        char const* name;
        std::string file;
    } const cases[] = {
        {"fewer than five lines", "HARBOR LIGHT BBS\r\nSAM\r\nSYSOP\r\nCOM1\r\n"},
        // Its copy, as long as the file, must not stay behind.
        {"64 MiB without a line end", std::string(64 << 20, 'x')},
    };
    for (auto const& c : cases) {
        if (on_dos && c.file.size() > 1024)
            continue;  // DOSBox takes minutes over 64 MiB; the DOS code path is the same
        write_file(drop_path(), c.file);
        auto const result = run({"19200"});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.console, program_name() + ": cannot rewrite the speed line of " + drop_name()
                                      + ": the file ends before its fifth line" + eol)
            << c.name;
        EXPECT_TRUE(read_file(drop_path()) == c.file) << c.name;
        EXPECT_EQ(names_in(scratch.path()), and_lock_file({drop_name()})) << c.name;
    }
}

TEST_P(node, stops_when_a_directory_takes_a_file_name)
{
    // As root, permission bits refuse nothing; a directory in the way does.
    fs::create_directory(temp());
    write_file(drop_path(), drop_file);
    auto result = run({"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console.rfind(program_name() + ": cannot remove the old " + temp_name() + ": ", 0), 0u)
        << result.console;
    EXPECT_EQ(read_file(drop_path()), drop_file);
    EXPECT_TRUE(fs::is_directory(temp()));

    fs::remove(temp());
    fs::remove(drop_path());
    fs::create_directory(drop_path());
    result = run({"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console.rfind(program_name() + ": cannot open " + drop_name() + ": ", 0), 0u)
        << result.console;
    EXPECT_EQ(names_in(scratch.path()), and_lock_file({drop_name()}));
    EXPECT_TRUE(fs::is_directory(drop_path()));
}

TEST_P(node, replaces_a_temporary_file_left_by_an_earlier_run)
{
    write_file(drop_path(), drop_file);
    write_file(temp(), "left over from a run that was cut short, and longer than the drop file\r\n"
                       + drop_file + drop_file);

    auto const result = run({"19200"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(drop_path()), with_speed_line("19200 BAUD,N,8,1"));
    EXPECT_FALSE(fs::exists(temp()));
}

TEST_P(node, on_dos_keeps_the_old_drop_file_aside_only_while_it_is_replaced)
{
    if (!on_dos)
        GTEST_SKIP() << "only DOS, which renames no file over another, puts the old one aside";
    std::string const backup_name = numbered("DORINFO#.BAK");

    // A file aside beside a drop file may be the caller's: a board that
    // writes its drop file in lower case on a Linux folder puts the next
    // caller's beside what DOSBox renamed in upper case, and the file a run
    // then steps aside is the newer one. Where it is not the older of the
    // two, the run stops, and removes neither.
    for (std::string const& drop_name_on_the_host : {drop_name(), numbered("dorinfo#.def")}) {
        scratch_directory const here;
        write_file(here / drop_name_on_the_host, drop_file);
        write_file(here / backup_name, "the drop file of another caller\r\n");
        auto const aside = run({"19200"}, {.directory = here.path()});
        EXPECT_EQ(aside.status, 1) << drop_name_on_the_host;
        EXPECT_EQ(aside.console, program_name() + ": cannot rewrite " + drop_name() + ": " + backup_name
                                     + " is there too" + eol)
            << drop_name_on_the_host;
        EXPECT_EQ(read_file(here / drop_name_on_the_host), drop_file);
        EXPECT_EQ(read_file(here / backup_name), "the drop file of another caller\r\n");
    }

    // A file aside that is older than the drop file is a left-over: the drop
    // file is its rewrite (as a run cut off after its second rename leaves
    // them), or it is the older by its time stamp (as when the board wrote
    // the next caller's file since). It goes, and the run goes on.
    struct {
        char const* name;
        std::string drop;
        std::string aside;
        bool aside_an_hour_older;
    } const older[] = {
        {"beside its own rewrite", rewritten_with("57600"), drop_file, false},
        {"older by its time stamp", drop_file, "the drop file of an earlier caller\r\n", true},
    };
    for (auto const& c : older) {
        scratch_directory const here;
        write_file(here / drop_name(), c.drop);
        write_file(here / backup_name, c.aside);
        if (c.aside_an_hour_older)
            fs::last_write_time(here / backup_name, fs::last_write_time(here / drop_name()) - std::chrono::hours(1));
        auto const result = run({"19200"}, {.directory = here.path()});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(here / drop_name()), rewritten_with("19200")) << c.name;
        EXPECT_EQ(names_in(here.path()), std::vector<std::string>{drop_name()}) << c.name;
    }

    write_file(drop_path(), drop_file);
    auto result = run({"19200"});
    EXPECT_EQ(result.status, 0) << result.console;

    // A run cut off between its two renames left no drop file but the old
    // one put aside: that is the drop file, and it is rewritten in its place.
    fs::rename(drop_path(), scratch / backup_name);
    result = run({"38400"});
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(drop_path()), with_speed_line("38400 BAUD,N,8,1"));
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{drop_name()});

    // Only a file comes back: a folder of that name is nobody's drop file,
    // and the run stops as it does where there is none.
    fs::remove(drop_path());
    fs::create_directory(scratch / backup_name);
    result = run({"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console.rfind(program_name() + ": cannot open " + drop_name() + ": File not found", 0), 0u)
        << result.console;
    EXPECT_TRUE(fs::is_directory(scratch / backup_name));
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{backup_name});
}

TEST_P(node, on_dos_a_rename_refused_or_a_ctrl_c_at_a_rename_leaves_one_whole_drop_file)
{
    if (!on_dos)
        GTEST_SKIP() << "only DOS renames the old drop file aside first";
    // DOS fails one of the run's renames (as it fails one it may not make),
    // or a Ctrl-C comes at one (as DOS takes it with BREAK ON): see DOSRUN.
    // A refused rename leaves the old drop file in its place, the one aside
    // come back; a Ctrl-C during the replace waits for it, and the run ends
    // as rewritten.
    struct {
        char const* fault;
        int status;
        std::string console;
        std::string drop;
    } const cases[] = {
        {"F1", 1, program_name() + ": cannot rename " + drop_name() + " to " + numbered("DORINFO#.BAK")
                      + ": Access denied" + eol,
         drop_file},
        {"F2", 1, program_name() + ": cannot rename " + temp_name() + " to " + drop_name() + ": Access denied" + eol,
         drop_file},
        {"C1", 0, "", rewritten_with("19200")},
        {"C2", 0, "", rewritten_with("19200")},
    };
    for (auto const& c : cases) {
        scratch_directory const here;
        write_file(here / drop_name(), drop_file);
        auto const result = test_support::run({{launcher, "--fault", c.fault, GetParam().path, "19200"}, here.path()});
        EXPECT_EQ(result.status, c.status) << c.fault << ": " << result.console;
        EXPECT_EQ(result.console, c.console) << c.fault;
        EXPECT_EQ(read_file(here / drop_name()), c.drop) << c.fault;
        EXPECT_EQ(names_in(here.path()), std::vector<std::string>{drop_name()}) << c.fault;
    }
}

TEST_P(node, refuses_a_rate_that_would_break_the_speed_line_in_two)
{
    for (std::string const rate : {"19200\r\n0", "19200\nX", "19200\rX", "19200\x1a"}) {
        // A CR ends a DOS command tail: DOS itself cuts the rate there.
        if (on_dos && rate.find('\r') != std::string::npos)
            continue;
        write_file(drop_path(), drop_file);
        auto const result = run({rate});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.console, program_name()
                                      + ": cannot use the command line as the locked rate: it holds "
                                        "a line break or Ctrl-Z"
                                      + eol);
        EXPECT_EQ(read_file(drop_path()), drop_file);
    }
}

TEST_P(node, refuses_a_rate_that_makes_the_speed_line_too_long_for_a_door)
{
    // A door kit reads 79 bytes of a line with its line end; the speed line
    // "<rate> BAUD,N,8,1" reaches 77 bytes with a rate of 66, which leaves
    // room for CR LF, and 78 with a rate of 67, which leaves room for an LF.
    std::string const long_fields = ",N,8,1," + std::string(70, 'X');
    struct {
        char const* name;
        std::string rate;
        std::string speed_line_before;
        char const* line_ends;
        bool taken;
    } const cases[] = {
        {"77 bytes and CR LF", std::string(66, '9'), "2400 BAUD,N,8,1", "\r\n", true},
        {"78 bytes and CR LF", std::string(67, '9'), "2400 BAUD,N,8,1", "\r\n", false},
        {"78 bytes and an LF", std::string(67, '9'), "2400 BAUD,N,8,1", "\n", true},
        {"79 bytes and an LF", std::string(68, '9'), "2400 BAUD,N,8,1", "\n", false},
        {"78 bytes and a CR, as CR LF", std::string(67, '9'), "2400 BAUD,N,8,1", "\r", false},
        {"no longer than the old line, itself too long", "19200", "2400 BAUD" + long_fields, "\r\n", true},
        {"longer than the old line, itself too long", std::string(67, '9'), "2400 BAUD" + long_fields, "\r\n", true},
    };
    // The sample drop file with its line ends made `line_ends`.
    auto const with_line_ends = [](std::string text, std::string const& line_ends) {
        std::string made;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text.compare(at, 2, "\r\n") == 0) {
                made += line_ends;
                ++at;
            } else {
                made += text[at];
            }
        }
        return made;
    };
    for (auto const& c : cases) {
        std::string const before = with_line_ends(with_speed_line(c.speed_line_before), c.line_ends);
        write_file(drop_path(), before);
        auto const result = run({c.rate});
        if (c.taken) {
            EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
            EXPECT_EQ(read_file(drop_path()),
                      with_line_ends(with_speed_line(c.rate + c.speed_line_before.substr(4)), c.line_ends))
                << c.name;
        } else {
            EXPECT_EQ(result.status, 1) << c.name;
            EXPECT_EQ(result.console, program_name() + ": cannot rewrite the speed line of " + drop_name()
                                          + ": the rate makes the speed line too long for a door to read"
                                          + eol)
                << c.name;
            EXPECT_EQ(read_file(drop_path()), before) << c.name;
        }
        EXPECT_EQ(names_in(scratch.path()), and_lock_file({drop_name()})) << c.name;
    }
}

TEST_P(node, streams_a_drop_file_larger_than_its_blocks)
{
    // A speed line and a last line each longer than a read block.
    std::string const long_fields(200'000, 'N');
    std::string const long_tail(300'000, 'x');
    write_file(drop_path(), "A\r\nB\r\nC\r\nD\r\n" + std::string(100'000, '9') + " BAUD," + long_fields
                           + "\r\n" + long_tail);

    auto const result = run({"19200"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(drop_path()), "A\r\nB\r\nC\r\nD\r\n19200 BAUD," + long_fields + "\r\n" + long_tail + "\r\n");
}

TEST_P(node, never_writes_through_a_link_at_the_temporary_name)
{
    POSIX_ONLY("symbolic links need a privilege", "there are no links");
    write_file(scratch / "victim", "not a drop file\n");
    fs::create_symlink("victim", temp());
    write_file(drop_path(), drop_file);

    auto const result = run({"19200"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(scratch / "victim"), "not a drop file\n");
    EXPECT_EQ(read_file(drop_path()), with_speed_line("19200 BAUD,N,8,1"));
    EXPECT_FALSE(fs::is_symlink(temp()) || fs::exists(temp()));
}

TEST_P(node, keeps_the_permission_bits_and_owner_of_the_drop_file)
{
    POSIX_ONLY("there are no permission bits or owners to keep",
               "there are no permission bits or owners to keep");
#ifndef _WIN32
    write_file(drop_path(), drop_file);
    auto const bits = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                      | fs::perms::others_read | fs::perms::group_write;
    fs::permissions(drop_path(), bits);
    bool const may_give_away = geteuid() == 0;
    if (may_give_away) {
        ASSERT_EQ(chown(drop_path().c_str(), 4321, 8765), 0);
    }

    auto const result = run({"19200"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs::status(drop_path()).permissions(), bits);
    if (may_give_away) {
        struct stat status {};
        ASSERT_EQ(stat(drop_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 4321u);
        EXPECT_EQ(status.st_gid, 8765u);
    }
#endif
}

TEST_P(node, finds_its_drop_file_whatever_the_case_of_its_name)
{
    POSIX_ONLY("names know no case", "names know no case");
    std::string lower = drop_name();
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    write_file(scratch / lower, drop_file);

    auto result = run({"19200"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(scratch / lower), with_speed_line("19200 BAUD,N,8,1"));
    EXPECT_EQ(names_in(scratch.path()), and_lock_file({lower}));

    // With the exact name there as well, the exact name is the drop file.
    write_file(drop_path(), drop_file);
    result = run({"38400"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(drop_path()), with_speed_line("38400 BAUD,N,8,1"));
    EXPECT_EQ(read_file(scratch / lower), with_speed_line("19200 BAUD,N,8,1"));

    // Two names that differ only in case, neither exact: which is meant?
    fs::remove(drop_path());
    std::string mixed = lower;
    mixed[0] = 'D';
    write_file(scratch / mixed, drop_file);
    result = run({"19200"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, program_name() + ": cannot open " + drop_name()
                                  + ": several files match its name but for case: " + mixed + ", "
                                  + lower + eol);
    EXPECT_EQ(read_file(scratch / mixed), drop_file);
}

TEST_P(node, colours_the_usage_screen_only_on_a_terminal_without_no_color)
{
    POSIX_ONLY("a child gets no terminal",
               "there is no terminal; the screen's colours are tested");
    write_file(drop_path(), drop_file);
    launch on_terminal;
    on_terminal.console_on_terminal = true;
    auto result = run({}, on_terminal);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.console.rfind("\x1b[91m", 0), 0u) << result.console;
    EXPECT_NE(result.console.find("RATELOK 19200"), std::string::npos);
    EXPECT_EQ(result.console.substr(result.console.size() - 4), "\x1b[0m");

    on_terminal.environment = {{"NO_COLOR", "1"}};
    result = run({}, on_terminal);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.console.find('\x1b'), std::string::npos) << result.console;
    EXPECT_NE(result.console.find("RATELOK 19200"), std::string::npos);
}

TEST_P(node, on_dos_colours_the_usage_screen_on_the_screen_without_no_color)
{
    if (!on_dos)
        GTEST_SKIP() << "only a DOS program colours the screen itself";
    write_file(drop_path(), drop_file);
    // The colour in which the usage screen's "RATELOK 19200" stands on the
    // screen once the program has ended.
    auto const colour_of_the_usage = [&](std::vector<std::string> const& settings) {
        auto const result = test_support::run({dosbox_command_on_screen(GetParam(), settings), scratch.path()});
        EXPECT_EQ(result.status, 2) << result.console;
        // 80 by 25 cells, each a character and then its colour.
        std::string const& screen = result.output;
        std::string characters;
        for (std::size_t i = 0; i + 1 < screen.size(); i += 2)
            characters += screen[i];
        std::size_t const at = characters.find("RATELOK 19200");
        EXPECT_EQ(screen.size(), 80u * 25 * 2);
        EXPECT_NE(at, std::string::npos) << characters;
        return at == std::string::npos ? -1 : static_cast<unsigned char>(screen[2 * at + 1]);
    };
    EXPECT_EQ(colour_of_the_usage({}) & 0x0f, 12);  // bright red
    EXPECT_EQ(colour_of_the_usage({"NO_COLOR=1"}), 0x07);  // the screen's own grey
}

TEST_P(node, answers_help_and_version_alone_on_standard_output_and_touches_no_file)
{
    if (on_dos)
        GTEST_SKIP() << "the DOS programs, which hold 9 KiB, answer no --help or --version: the usage screen serves";
    struct {
        char const* option;
        std::string output;  // a pattern
    } const cases[] = {
        {"--help", "Usage: " + program_name() + " RATE" + eol + "Puts RATE, [^\n]*" + eol + "of " + drop_name()
                       + " in the current folder[^]*More: man " + program_name() + "[^]*"},
        {"--version", program_name() + " [0-9]+\\.[0-9]+\\.[0-9]+\\S*" + eol},
    };
    for (auto const& c : cases) {
        // Without a drop file, and beside one: neither is looked at.
        for (bool const with_drop_file : {false, true}) {
            scratch_directory const here;
            if (with_drop_file)
                write_file(here / drop_name(), drop_file);
            launch whole{.directory = here.path()};
            whole.raw_command_line = std::string(" ") + c.option;
            auto const result = run({c.option}, whole);
            EXPECT_EQ(result.status, 0) << c.option << ": " << result.console;
            EXPECT_TRUE(std::regex_match(result.output, std::regex(c.output))) << c.option << ": " << result.output;
            EXPECT_EQ(result.console, "") << c.option;
            EXPECT_EQ(names_in(here.path()),
                      with_drop_file ? std::vector<std::string>{drop_name()} : std::vector<std::string>{})
                << c.option;
        }
        // Any other command line is a rate, as before.
        write_file(drop_path(), drop_file);
        launch whole;
        whole.raw_command_line = std::string(" ") + c.option + " 19200";
        auto const result = run({c.option, "19200"}, whole);
        EXPECT_EQ(result.status, 2) << c.option << ": " << result.console;
        EXPECT_EQ(read_file(drop_path()), drop_file);
    }
}

TEST_P(node, on_windows_keeps_the_hidden_and_system_attributes_and_archives_the_new_file)
{
#ifndef _WIN32
    GTEST_SKIP() << "only Windows has these attributes here (DOS's are tested on FreeDOS)";
#else
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    struct {
        char const* name;
        DWORD attributes;
    } const cases[] = {
        {"hidden, system and archived", kept},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"none of them", FILE_ATTRIBUTE_NORMAL},
    };
    for (auto const& c : cases) {
        fs::remove(drop_path());
        write_file(drop_path(), drop_file);
        ASSERT_TRUE(SetFileAttributesW(drop_path().c_str(), c.attributes)) << c.name;
        auto const result = run({"19200"});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(drop_path()), with_speed_line("19200 BAUD,N,8,1")) << c.name;
        // Archived whatever the old one was, as Windows makes every file
        // written, so that a backup takes the new caller's.
        EXPECT_EQ(GetFileAttributesW(drop_path().c_str()) & kept,
                  (c.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) | FILE_ATTRIBUTE_ARCHIVE)
            << c.name;
        SetFileAttributesW(drop_path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(program, node, testing::ValuesIn(representatives()), program_test_name);

// The suites run on a few programs that stand for all: every one built, as it
// is shipped, rewrites its own node's drop file and no other.
TEST(every_node, rewrites_its_own_drop_file_and_no_other)
{
    scratch_directory scratch;
    std::vector<program> nodes;
    for (auto const& p : programs) {
        if (!p.failure_points) {
            nodes.push_back(p);
            write_file(scratch / for_node("DORINFO#.DEF", p.digit), drop_file);
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::vector<std::string> command = command_of(nodes[i]);
        command.push_back("19200");
        auto const result = test_support::run({command, scratch.path()});
        EXPECT_EQ(result.status, 0) << nodes[i].name << ": " << result.console;
        // Its own file rewritten; those of the nodes still to come as they were.
        for (std::size_t k = 0; k < nodes.size(); ++k)
            EXPECT_EQ(read_file(scratch / for_node("DORINFO#.DEF", nodes[k].digit)),
                      k <= i ? rewritten_with("19200") : drop_file)
                << nodes[i].name << " and " << nodes[k].name;
    }
    // Each node's drop file, and where runs take turns its lock file.
    EXPECT_EQ(names_in(scratch.path()).size(), (on_dos ? 1 : 2) * nodes.size());
}

// One program serves every node, installed under each node's name: a link
// on Linux, a copy (or hard link) on Windows. Called by a name that names no
// node, it says which names it answers to, and touches no file.
TEST(every_node, takes_its_node_from_the_name_it_is_called_by)
{
    if (on_dos)
        GTEST_SKIP() << "the DOS programs are built one for each node";
    program const& first = programs[0];
    scratch_directory scratch;
    fs::create_directory(scratch / "bin");
    auto const called = [&](std::string const& name) {
#ifdef _WIN32
        fs::path const path = scratch / "bin" / (name + ".exe");
        fs::copy_file(first.path, path, fs::copy_options::overwrite_existing);
#else
        fs::path const path = scratch / "bin" / name;
        fs::remove(path);
        fs::create_symlink(first.path, path);
#endif
        return path.string();
    };
    struct {
        char const* name;
        char const* drop_file;  // as the board writes it
    } const served[] = {
        {"RATELOK0", "DORINFO0.DEF"},    {"RATELOKA", "DORINFOA.DEF"},   {"RATELOKa", "DORINFOa.DEF"},
        {"ratelokz", "dorinfoz.def"},    {"RATELOK10", "DORINFO10.DEF"}, {"RATELOK1F", "DORINFO1F.DEF"},
        {"RATELOKff", "DORINFOFF.DEF"},
    };
    fs::create_directory(scratch / "node");
    for (auto const& c : served) {
        write_file(scratch / "node" / c.drop_file, drop_file);
        std::vector<std::string> command = command_of(first);
        command.back() = called(c.name);
        command.push_back("38400");
        auto const result = test_support::run({command, scratch / "node"});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(scratch / "node" / c.drop_file), rewritten_with("38400")) << c.name;
        command.back() = "--version";
        auto const version = test_support::run({command, scratch / "node"});
        // It names itself as DOS names the node's program, in capitals.
        std::string shown = c.name;
        std::transform(shown.begin(), shown.end(), shown.begin(), [](unsigned char l) { return std::toupper(l); });
        EXPECT_EQ(version.output.substr(0, shown.size() + 1), shown + " ") << version.output;
        fs::remove_all(scratch / "node");
        fs::create_directory(scratch / "node");
    }
    // DORINFO00.DEF to DORINFO0F.DEF are no board's names, and nodes end at FF.
    for (char const* name : {"RATELOK", "RATELOK00", "RATELOK0F", "RATELOK1G", "RATELOK100", "RATELOK-1", "ratelok-door"}) {
        write_file(scratch / "node" / "DORINFO1.DEF", drop_file);
        std::vector<std::string> command = command_of(first);
        command.back() = called(name);
        command.push_back("38400");
        auto const result = test_support::run({command, scratch / "node"});
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_NE(result.console.find(std::string(name) + ": cannot tell the node from the name " + name
                                      + ": call it by its node's name: RATELOK1 to RATELOK9, RATELOK0 and"),
                  std::string::npos)
            << result.console;
        EXPECT_EQ(names_in(scratch / "node"), std::vector<std::string>{"DORINFO1.DEF"}) << name;
        EXPECT_EQ(read_file(scratch / "node" / "DORINFO1.DEF"), drop_file) << name;
    }
}

}  // namespace
