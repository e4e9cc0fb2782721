// src/ratelok-door and examples/RATEDOOR.CMD, the door's command line
// for a BBS on Linux and on Windows, given each node's drop file as each
// board names it: they run the program of that file's node digit in that
// file's folder, then the door; where no program serves the name, they say
// what to build or set, and log it.
#include "programs.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::string hex(int number, char const* format)
{
    char text[8];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// ENiGMA½'s and x/84's digits: 1 to 9, 0 for node 10, then letters from a.
std::string enigma_digit(int node)
{
    return node <= 9 ? std::to_string(node) : node == 10 ? "0" : std::string(1, static_cast<char>('a' + node - 11));
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

// Where each board writes node N's drop file, as its own sources and
// documentation say.
struct board {
    char const* name;
    std::function<std::string(int)> drop_file;
};

board const boards[] = {
    {"Synchronet, type DORINFO#.DEF (the node in hex)",
     [](int n) { return "sbbs/node" + std::to_string(n) + "/DORINFO" + hex(n, "%X") + ".DEF"; }},
    {"Synchronet, type DORINFO1.DEF", [](int n) { return "sbbs/node" + std::to_string(n) + "/DORINFO1.DEF"; }},
    {"ENiGMA½", [](int n) { return "enigma/drop/node" + std::to_string(n) + "/DORINFO" + enigma_digit(n) + ".DEF"; }},
    {"x/84 (one folder for every node)", [](int n) { return "x84/DORINFO" + upper(enigma_digit(n)) + ".DEF"; }},
    {"WWIV 5", [](int n) { return "wwiv/e/" + std::to_string(n) + "/temp/dorinfo1.def"; }},
    {"Mystic", [](int n) { return "mystic/temp" + std::to_string(n) + "/DORINFO1.DEF"; }},
    {"Maximus NG", [](int n) { return "max/temp/node" + hex(n, "%02x") + "/Dorinfo1.Def"; }},
    {"Renegade", [](int n) { return "renegade/doors/node" + std::to_string(n) + "/DORINFO1.DEF"; }},
};

bool built(std::string const& digits)
{
    for (auto const& p : programs) {
        if (digits == std::string(1, p.digit) && !p.failure_points)
            return true;
    }
    return false;
}

// Whether a drop file's digits name a node: one digit or letter, or two
// hexadecimal digits from 10.
bool names_a_node(std::string const& digits)
{
    auto const hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); };
    if (digits.size() == 1)
        return std::isalnum(static_cast<unsigned char>(digits[0])) != 0;
    return digits.size() == 2 && digits[0] != '0' && hex(digits[0]) && hex(digits[1]);
}

// What a run of the launch script given `drop_path` must do: rewrite it and
// start the door where a program serves its name, or else say which
// program to build, or that no name of one digit holds the node.
void expect_launch(outcome const& result, bool door_ran, fs::path const& drop_path, std::string const& row)
{
    std::string const name = drop_path.filename().string();
    std::string const digits = upper(name.substr(7, name.size() - 11));
    bool served = built(digits);
#ifdef _WIN32
    // RATEDOOR.CMD runs a copy of RATELOK1.exe under the node's name.
    served = served || (names_a_node(digits) && built("1"));
#endif
    if (served) {
        EXPECT_EQ(result.status, 0) << row << ": " << result.console;
        EXPECT_EQ(read_file(drop_path), rewritten_with("38400")) << row;
        EXPECT_TRUE(door_ran) << row;
        return;
    }
    EXPECT_EQ(result.status, 1) << row;
    EXPECT_EQ(read_file(drop_path), drop_file) << row;
    EXPECT_FALSE(door_ran) << row;
    std::string const advice =
        names_a_node(digits) ? "no program RATELOK" + digits + " for " + name : "no program serves " + name;
    EXPECT_NE(result.console.find(advice), std::string::npos) << row << ": " << result.console;
    // Where RATELOK1 itself is missing, a board writing DORINFO1.DEF is no way out.
#ifdef _WIN32
    char const* const way_out = "DORINFO1.DEF in each node's own folder";
#else
    char const* const way_out =
        digits == "1" ? "install ratelok there, or put its bin folder on the PATH" : "DORINFO1.DEF in each node's own folder";
#endif
    EXPECT_NE(result.console.find(way_out), std::string::npos) << row << ": " << result.console;
}

#ifdef _WIN32

// On a busy machine Wine's cmd.exe now and then fails to start a program it
// is given, the batch file's RATELOK1.exe or the test's own door ("Can't
// recognize ... as an internal or external command"): that program is then
// lost, not refused, which is Wine's doing. No line of the batch file's own
// says so.
bool lost_by_wine(outcome const& result) { return result.console.find("Can't recognize") != std::string::npos; }

// A run of RATEDOOR.CMD whose programs exist, tried again, twice at most,
// where Wine lost one; every line and status of the batch file's own stands.
outcome run_with_door(launch const& what)
{
    outcome result;
    for (int tries = 1; tries <= 3; ++tries) {
        result = run(what);
        if (!lost_by_wine(result))
            break;
        std::fprintf(stderr, "Wine did not start a program (try %d of 3): %s", tries, result.console.c_str());
    }
    return result;
}

// RATEDOOR.CMD under cmd.exe, with the Windows programs on the PATH, for the
// nodes where the boards' names change.
TEST(launch_batch_file, runs_the_program_of_every_nodes_drop_file_as_each_board_names_it)
{
    scratch_directory scratch;
    fs::create_directory(scratch / "door");
    std::string const path = fs::path(programs[0].path).parent_path().make_preferred().string()
                             + ";C:\\windows\\system32;C:\\windows";
    for (auto const& b : boards) {
        for (int node : {1, 9, 10, 11, 16, 36}) {
            fs::path const drop_path = (scratch / b.drop_file(node)).make_preferred();
            fs::create_directories(drop_path.parent_path());
            write_file(drop_path, drop_file);
            launch what{.command = {"cmd.exe", "/d", "/c", fs::path(launch_script_path).make_preferred().string(),
                                    "38400", drop_path.string(), "cmd.exe", "/d", "/c", "mkdir", "STARTED"},
                        .directory = scratch / "door",
                        .environment = {{"PATH", path}}};
            auto const result = run_with_door(what);
            std::error_code ignored;
            bool const door_ran = fs::remove(scratch / "door" / "STARTED", ignored);
            expect_launch(result, door_ran, drop_path, std::string(b.name) + ", node " + std::to_string(node));
        }
    }
}

// A path or an argument as a board or a sysop writes it: an & in a folder's
// name, an empty "" among the door's arguments, one with a blank in it.
TEST(launch_batch_file, keeps_every_door_argument_and_reads_nothing_in_a_path_as_a_command)
{
    scratch_directory scratch;
    std::string const path = fs::path(programs[0].path).parent_path().make_preferred().string()
                             + ";C:\\windows\\system32;C:\\windows";
    fs::path const folder = scratch / "R&D !^";
    fs::create_directories(folder);
    fs::create_directories(scratch / "door");
    write_file(folder / "DORINFO1.DEF", drop_file);
    // The door writes down the arguments it was given, as cmd.exe passes them on.
    write_file(scratch / "door" / "DOOR.CMD", "@echo %*>ARGS.TXT\r\n");
    std::string const script = fs::path(launch_script_path).make_preferred().string();
    // As a sysop writes the door's command line, each path in quotes; cmd /c
    // takes off the quotes around the whole.
    auto const launched = [&](fs::path drop_path) {
        std::string const line = "/d /c \"\"" + script + "\" 38400 \"" + drop_path.make_preferred().string() + "\" \""
                                 + (scratch / "door" / "DOOR.CMD").make_preferred().string()
                                 + "\" \"\" \"two words\" last \"a^b\" \"c&d\" \"e|f\" \"g!h\" i!j\"";
        return run_with_door({.command = {"cmd.exe"},
                              .directory = scratch / "door",
                              .environment = {{"PATH", path}},
                              .raw_command_line = line});
    };

    auto result = launched(folder / "DORINFO1.DEF");
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(folder / "DORINFO1.DEF"), rewritten_with("38400"));
    EXPECT_EQ(read_file(scratch / "door" / "ARGS.TXT"), "\"\" \"two words\" last \"a^b\" \"c&d\" \"e|f\" \"g!h\" i!j\r\n");

    // A letter node, as ENiGMA½ names node 11, where the ZIP has no
    // RATELOKA.exe: a copy of RATELOK1.exe under that name serves.
    fs::create_directories(scratch / "node11");
    write_file(scratch / "node11" / "DORINFOa.DEF", drop_file);
    auto const letter = run_with_door({.command = {"cmd.exe", "/d", "/c", script, "38400",
                                         (scratch / "node11" / "DORINFOa.DEF").make_preferred().string()},
                             .directory = scratch / "door",
                             .environment = {{"PATH", path}}});
    EXPECT_EQ(letter.status, 0) << letter.console;
    EXPECT_EQ(read_file(scratch / "node11" / "DORINFOa.DEF"), rewritten_with("38400"));

    // A folder that is not there: the line names it whole, and no part of it runs.
    fs::path missing = scratch / "R&D !^2" / "DORINFO1.DEF";
    result = launched(missing);
    EXPECT_EQ(result.status, 1);
    std::string const line = "RATEDOOR: cannot open " + missing.make_preferred().string() + ": there is no folder ";
    EXPECT_NE(result.console.find(line), std::string::npos) << result.console;
    EXPECT_NE(read_file(scratch / "door" / "RATELOK.LOG").find(line), std::string::npos);
}

// What a board's line can get wrong, and what a sysop asks of any command:
// each leaves the drop file as the board wrote it, and says so where a line
// is called for.
TEST(launch_batch_file, looks_for_the_door_and_its_program_first_and_answers_help_alone)
{
    scratch_directory scratch;
    std::string const programs_path = fs::path(programs[0].path).parent_path().make_preferred().string();
    std::string const system_path = "C:\\windows\\system32;C:\\windows";
    std::string const script = fs::path(launch_script_path).make_preferred().string();
    fs::create_directories(scratch / "door");
    fs::create_directories(scratch / "node1");
    fs::path const drop_path = (scratch / "node1" / "DORINFO1.DEF").make_preferred();
    struct {
        char const* name;
        std::vector<std::string> arguments;
        std::string path;
        bool plant_program;  // a RATELOK1.exe in the door's folder, the current one
        int status;
        std::string output;  // on standard output
        std::string line;    // the last line on standard error, and in the log
    } const cases[] = {
        {"a door that is not there", {"38400", drop_path.string(), "NOSUCH.EXE", "one"}, programs_path + ";" + system_path,
         false, 1, "", "RATEDOOR: there is no door NOSUCH.EXE to start; " + drop_path.string() + " was not rewritten"},
        {"a door without its extension that is not there", {"38400", drop_path.string(), "NOSUCH"},
         programs_path + ";" + system_path, false, 1, "",
         "RATEDOOR: there is no door NOSUCH to start; " + drop_path.string() + " was not rewritten"},
        {"a program that only a relative PATH entry finds", {"38400", drop_path.string()}, ".;" + system_path, true, 1, "",
         "RATEDOOR: no program RATELOK1 for DORINFO1.DEF, nor RATELOK1.exe to serve as it: put RATELOK1.exe beside this "
         "file or in a folder on the PATH, or set the board to write DORINFO1.DEF in each node's own folder, for "
         "RATELOK1"},
        {"help", {"/?"}, programs_path + ";" + system_path, false, 0,
         "usage: RATEDOOR RATE DROP_FILE [DOOR [ARGUMENT...]]\r\n", ""},
    };
    for (auto const& c : cases) {
        write_file(drop_path, drop_file);
        std::error_code none;
        fs::remove(scratch / "door" / "RATELOK.LOG", none);
        fs::remove(scratch / "door" / "RATELOK1.exe", none);
        if (c.plant_program)
            fs::copy_file(programs[0].path, scratch / "door" / "RATELOK1.exe");
        launch what{.command = {"cmd.exe", "/d", "/c", script}, .directory = scratch / "door",
                    .environment = {{"PATH", c.path}}};
        what.command.insert(what.command.end(), c.arguments.begin(), c.arguments.end());
        auto const result = run_with_door(what);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(drop_path), drop_file) << c.name;
        if (c.line.empty()) {
            EXPECT_EQ(result.console, "") << c.name;
            EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << c.name << ": " << result.output;
            EXPECT_FALSE(fs::exists(scratch / "door" / "RATELOK.LOG")) << c.name;
            continue;
        }
        EXPECT_EQ(result.output, c.output) << c.name;
        EXPECT_TRUE(result.console.ends_with(c.line + "\r\n")) << c.name << ": " << result.console;
        EXPECT_TRUE(fs::exists(scratch / "door" / "RATELOK.LOG")) << c.name;
        if (fs::exists(scratch / "door" / "RATELOK.LOG")) {
            EXPECT_NE(read_file(scratch / "door" / "RATELOK.LOG").find(c.line), std::string::npos) << c.name;
        }
    }
}

// Boards start nodes in the same second, and each cmd.exe started then
// draws the same %RANDOM%: every node still gets its own rewrite before its
// door, or its door does not start.
TEST(launch_batch_file, gives_nodes_started_at_once_each_its_own_rewrite_before_its_door)
{
    scratch_directory scratch;
    std::string const path = fs::path(programs[0].path).parent_path().make_preferred().string()
                             + ";C:\\windows\\system32;C:\\windows";
    std::vector<launch> launches;
    std::vector<std::unique_ptr<background_run>> nodes;
    for (int node = 1; node <= 6; ++node) {
        fs::path const folder = scratch / ("node" + std::to_string(node));
        fs::create_directories(folder / "door");
        write_file(folder / "DORINFO1.DEF", drop_file);
        launches.push_back({.command = {"cmd.exe", "/d", "/c", fs::path(launch_script_path).make_preferred().string(),
                                        "38400", (folder / "DORINFO1.DEF").make_preferred().string(), "cmd.exe", "/d",
                                        "/c", "mkdir", "STARTED"},
                            .directory = folder / "door",
                            .environment = {{"PATH", path}}});
        nodes.push_back(std::make_unique<background_run>(launches.back()));
    }
    for (int node = 1; node <= 6; ++node) {
        fs::path const folder = scratch / ("node" + std::to_string(node));
        outcome result = nodes[node - 1]->wait();
        // Where Wine lost a program of the node's, the node runs again,
        // alone: a rewrite of the rewrite at the same rate is the same.
        if (lost_by_wine(result)) {
            std::fprintf(stderr, "node %d, run again alone: %s", node, result.console.c_str());
            result = run_with_door(launches[node - 1]);
        }
        bool const door_ran = fs::exists(folder / "door" / "STARTED");
        expect_launch(result, door_ran, folder / "DORINFO1.DEF", "node " + std::to_string(node));
    }
}

#else

// The folder of this machine's own programs, or "".
std::string programs_folder()
{
    if (*launcher != '\0')
        return "";
    for (auto const& p : programs) {
        if (!p.failure_points)
            return fs::path(p.path).parent_path().string();
    }
    return "";
}

class launch_script : public testing::Test {
protected:
    void SetUp() override
    {
        if (programs_folder().empty())
            GTEST_SKIP() << "the launch script is tested with this machine's own programs";
        // A logger of its own, which keeps what it is given.
        fs::create_directory(scratch / "bin");
        write_file(scratch / "bin" / "logger", "#!/bin/sh\ncat >>\"" + (scratch / "SYSLOG").string() + "\"\n");
        fs::permissions(scratch / "bin" / "logger", fs::perms::owner_all);
        // The tools the script runs, and no program of this machine's own
        // (a package's RATELOK1 in /usr/bin is not the build's).
        fs::create_directory(scratch / "tools");
        for (char const* tool : {"awk", "cat", "cut", "dirname", "find", "grep", "head", "id", "ls", "od", "readlink",
                                 "tr", "mkdir", "setpriv"}) {
            for (char const* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
                if (fs::exists(std::string(folder) + tool)) {
                    fs::create_symlink(std::string(folder) + tool, scratch / "tools" / tool);
                    break;
                }
            }
        }
    }

    // The PATH the board gives the script: its logger, then `programs_path`,
    // then the tools.
    std::string path_with(std::string const& programs_path) const
    {
        return (scratch / "bin").string() + ":" + programs_path + (scratch / "tools").string();
    }

    // The script run in the door's folder, as a board starts it, with the
    // programs and the logger on the PATH; its door leaves a mark.
    outcome door(std::string const& rate, fs::path const& drop_file, std::string const& script = launch_script_path,
                 std::string const& programs_path = programs_folder() + ":",
                 std::string const& door_program = "/bin/sh") const
    {
        fs::create_directories(scratch / "door");
        launch what{.command = {"/bin/sh", script, rate, drop_file.string(), door_program, "-c",
                                "echo started >DOOR.RAN"},
                    .directory = scratch / "door",
                    .environment = {{"PATH", path_with(programs_path)}}};
        return run(what);
    }

    // `text` with each '#' the digit of the first node built, whose
    // program the tests run on.
    static std::string named(std::string const& text)
    {
        for (auto const& p : programs) {
            if (!p.failure_points)
                return for_node(text, p.digit);
        }
        return text;
    }

    scratch_directory scratch;
};

TEST_F(launch_script, runs_the_program_of_every_nodes_drop_file_as_each_board_names_it)
{
    for (auto const& b : boards) {
        for (int node = 1; node <= 36; ++node) {
            std::string const where = b.drop_file(node);
            fs::path const drop_path = scratch / where;
            fs::create_directories(drop_path.parent_path());
            write_file(drop_path, drop_file);
            auto const result = door("38400", drop_path);
            std::error_code ignored;
            bool const door_ran = fs::remove(scratch / "door" / "DOOR.RAN", ignored);
            expect_launch(result, door_ran, drop_path, std::string(b.name) + ", node " + std::to_string(node) + ": " + where);
        }
    }
}

TEST_F(launch_script, says_why_a_drop_file_is_not_rewritten_in_the_system_log_or_beside_the_door)
{
    fs::create_directory(scratch / "node1");
    write_file(scratch / "node1" / named("DORINFO#.DEF"), "HARBOR LIGHT BBS\r\nSAM\r\n");
    auto result = door("38400", scratch / "node1" / named("DORINFO#.DEF"));
    std::string const lines =
        named("RATELOK#: cannot rewrite the speed line of DORINFO#.DEF: the file ends before its fifth line\n")
        + "ratelok-door: " + (scratch / "node1" / named("DORINFO#.DEF")).string()
        + " was not rewritten, and the door not started\n";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, lines);
    EXPECT_EQ(read_file(scratch / "SYSLOG"), lines);
    EXPECT_FALSE(fs::exists(scratch / "door" / "DOOR.RAN"));

    // The line is always in a file the sysop finds too: beside the door,
    // where logger takes nothing as where it takes it; and where the door's
    // folder cannot be written, beside the drop file.
    EXPECT_EQ(read_file(scratch / "door" / "ratelok.log"), lines);
    write_file(scratch / "bin" / "logger", "#!/bin/sh\nexit 1\n");
    result = door("38400", scratch / "node1" / named("DORINFO#.DEF"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(scratch / "door" / "ratelok.log"), lines + lines);
    fs::remove(scratch / "door" / "ratelok.log");
    fs::create_directory(scratch / "door" / "ratelok.log");
    result = door("38400", scratch / "node1" / named("DORINFO#.DEF"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(scratch / "node1" / "ratelok.log"), lines);
}

TEST_F(launch_script, serves_every_node_from_the_tree_it_was_installed_into)
{
    // As the Linux tarball and package lay them out, from this build's
    // install: the script, the program and a link for each node in bin/,
    // and none of them on the PATH. Synchronet names the drop file of each of
    // nodes 1 to 255 in hexadecimal (DORINFO#.DEF); ENiGMA½ node 11's is
    // DORINFOa.DEF, which the install's RATELOKa serves called by that name.
    fs::path const tree = scratch / "ratelok-1.0.0-linux-amd64";
    auto const installed = run({{cmake_program, "--install", build_folder, "--prefix", tree.string()}, scratch.path()});
    ASSERT_EQ(installed.status, 0) << installed.output << installed.console;
    // What a source install holds: no word to a distribution's lintian, and
    // a page that man ratelok finds.
    EXPECT_FALSE(fs::exists(tree / "share" / "lintian"));
    EXPECT_TRUE(fs::exists(tree / "share" / "man" / "man1" / "ratelok.1.gz"));
    std::string const script = (tree / "bin/ratelok-door").string();
    for (int node = 1; node <= 255; ++node) {
        std::string const where = "sbbs/node" + std::to_string(node) + "/DORINFO" + hex(node, "%X") + ".DEF";
        fs::path const drop_path = scratch / where;
        fs::create_directories(drop_path.parent_path());
        write_file(drop_path, drop_file);
        auto const result = door("38400", drop_path, script, "");
        EXPECT_EQ(result.status, 0) << where << ": " << result.console;
        EXPECT_EQ(read_file(drop_path), rewritten_with("38400")) << where;
        std::error_code ignored;
        EXPECT_TRUE(fs::remove(scratch / "door" / "DOOR.RAN", ignored)) << where;
    }
    // A board set to write the hexadecimal digits in lower case.
    fs::create_directories(scratch / "sbbs" / "lower31");
    write_file(scratch / "sbbs" / "lower31" / "DORINFO1f.DEF", drop_file);
    auto const lower_hex = door("38400", scratch / "sbbs" / "lower31" / "DORINFO1f.DEF", script, "");
    EXPECT_EQ(lower_hex.status, 0) << lower_hex.console;
    EXPECT_EQ(read_file(scratch / "sbbs" / "lower31" / "DORINFO1f.DEF"), rewritten_with("38400"));
    fs::create_directories(scratch / "enigma" / "node11");
    write_file(scratch / "enigma" / "node11" / "DORINFOa.DEF", drop_file);
    auto const lower = run({{(tree / "bin" / "RATELOKa").string(), "19200"}, scratch / "enigma" / "node11"});
    EXPECT_EQ(lower.status, 0) << lower.console;
    EXPECT_EQ(read_file(scratch / "enigma" / "node11" / "DORINFOa.DEF"), rewritten_with("19200"));
}

TEST_F(launch_script, finds_its_programs_through_links_to_it_and_names_where_it_looked)
{
    // A sysop links the script of an unpacked tree onto the PATH, as from
    // /usr/local/bin, through a second link; the board calls the first.
    // The programs are where the script really lives, and not on the PATH.
    fs::path const tree = scratch / "ratelok-1.0.0-linux-amd64";
    auto const installed = run({{cmake_program, "--install", build_folder, "--prefix", tree.string()}, scratch.path()});
    ASSERT_EQ(installed.status, 0) << installed.output << installed.console;
    fs::create_directories(scratch / "local" / "bin");
    fs::create_directories(scratch / "opt");
    fs::create_symlink(tree / "bin" / "ratelok-door", scratch / "opt" / "ratelok-door");
    fs::create_symlink("../../opt/ratelok-door", scratch / "local" / "bin" / "ratelok-door");
    fs::create_directory(scratch / "node1");
    write_file(scratch / "node1" / "DORINFO1.DEF", drop_file);
    auto result = door("38400", scratch / "node1" / "DORINFO1.DEF", (scratch / "local" / "bin" / "ratelok-door").string(), "");
    EXPECT_EQ(result.status, 0) << result.console;
    EXPECT_EQ(read_file(scratch / "node1" / "DORINFO1.DEF"), rewritten_with("38400"));
    EXPECT_TRUE(fs::exists(scratch / "door" / "DOOR.RAN"));

    // Without its programs, its line names the one it looked for and where.
    fs::remove(scratch / "door" / "DOOR.RAN");
    fs::create_directories(scratch / "alone");
    fs::copy_file(launch_script_path, scratch / "alone" / "ratelok-door");
    for (char const* node : {"1", "7"}) {
        std::string const name = std::string("DORINFO") + node + ".DEF";
        write_file(scratch / "node1" / name, drop_file);
        result = door("38400", scratch / "node1" / name, (scratch / "alone" / "ratelok-door").string(), "");
        EXPECT_EQ(result.status, 1) << node;
        std::string const looked = std::string("ratelok-door: no program RATELOK") + node + " for " + name + " in "
                                   + (scratch / "alone").string() + " or on the PATH; ";
        EXPECT_EQ(result.console.rfind(looked, 0), 0u) << result.console;
        EXPECT_EQ(read_file(scratch / "node1" / name), drop_file) << node;
        EXPECT_FALSE(fs::exists(scratch / "door" / "DOOR.RAN")) << node;
    }
}

TEST_F(launch_script, starts_no_door_where_the_wrong_file_would_be_rewritten_or_the_door_is_not_there)
{
    fs::create_directory(scratch / "node1");
    fs::path const board_file = scratch / "node1" / named("dorinfo#.def");
    struct {
        char const* name;
        std::string stale;         // a file beside the board's, or none
        char const* door_program;  // the door
        int status;
        std::string line;  // the script's last line
        bool rewritten;
    } const cases[] = {
        {"a stale file whose name differs only by case", named("DORINFO#.DEF"), "/bin/sh", 1,
         "ratelok-door: cannot rewrite " + board_file.string()
             + ": its folder also holds " + named("DORINFO#.DEF") + ", which differs from it only by case; remove the one the "
               "board did not write",
         false},
        // Looked for before the drop file is touched.
        {"a door that is not there", "", "/no/such/door", 1,
         "ratelok-door: there is no door /no/such/door to start; " + board_file.string() + " was not rewritten", false},
    };
    for (auto const& c : cases) {
        for (auto const& name : names_in(scratch / "node1"))
            fs::remove(scratch / "node1" / name);
        write_file(board_file, drop_file);
        if (!c.stale.empty())
            write_file(scratch / "node1" / c.stale, drop_file);
        auto const result = door("38400", board_file, launch_script_path, programs_folder() + ":", c.door_program);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_TRUE(result.console.ends_with(c.line + "\n")) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(board_file), c.rewritten ? rewritten_with("38400") : drop_file) << c.name;
        if (!c.stale.empty()) {
            EXPECT_EQ(read_file(scratch / "node1" / c.stale), drop_file) << c.name;
        }
        EXPECT_FALSE(fs::exists(scratch / "door" / "DOOR.RAN")) << c.name;
    }

    // Only a whole name that differs by case alone is a twin: not one that
    // holds the drop file's name, nor one that its dot, read as a pattern,
    // would match.
    for (std::string const& other : {named("dorinfo#.def.old"), named("old.dorinfo#.def"), named("dorinfo#xdef")}) {
        for (auto const& name : names_in(scratch / "node1"))
            fs::remove(scratch / "node1" / name);
        write_file(board_file, drop_file);
        write_file(scratch / "node1" / other, drop_file);
        auto const result = door("38400", board_file);
        EXPECT_EQ(result.status, 0) << other << ": " << result.console;
        EXPECT_EQ(read_file(board_file), rewritten_with("38400")) << other;
        EXPECT_EQ(read_file(scratch / "node1" / other), drop_file) << other;
        std::error_code ignored;
        EXPECT_TRUE(fs::remove(scratch / "door" / "DOOR.RAN", ignored)) << other;
    }

    // Where there is no drop file at all, the line says so, without the
    // program's advice to cd to its folder, which the script has done.
    for (auto const& name : names_in(scratch / "node1"))
        fs::remove(scratch / "node1" / name);
    auto const result = door("38400", scratch / "node1" / named("DORINFO#.DEF"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console.find("cd to that folder"), std::string::npos) << result.console;
    EXPECT_NE(result.console.find(named("RATELOK#: cannot open DORINFO#.DEF: No such file or directory")), std::string::npos)
        << result.console;
}

TEST_F(launch_script, writes_its_log_only_where_nobody_else_can_have_put_a_file_at_its_name)
{
    // The board runs the script as root in the door's folder, which here
    // holds the drop file too, cut short: the program stops, and its lines
    // and the script's always reach standard error and the system log. A
    // ratelok.log that another user could have made a link to a file of
    // root's, a FIFO or a file of their own, or that stands in a folder
    // they may write, is never written or waited on.
    if (geteuid() != 0)
        GTEST_SKIP() << "the log is tried as root, whose runs a planted log would turn";
    fs::path const door_folder = scratch / "door";
    struct {
        char const* name;
        fs::perms folder;
        char const* plant;  // a shell script, run in the door's folder
    } const cases[] = {
        {"a link to a file of root's, in a folder others may write", fs::perms::all, "ln -s ../PASSWD ratelok.log"},
        {"no log yet, in a folder others may write", fs::perms::all, ":"},
        {"a FIFO", fs::perms::owner_all, "mkfifo ratelok.log"},
        {"a file of another user's", fs::perms::owner_all, "touch ratelok.log && chown 1 ratelok.log"},
        {"a second name of a file of root's", fs::perms::owner_all, "ln ../PASSWD ratelok.log"},
    };
    for (auto const& c : cases) {
        fs::remove_all(door_folder);
        fs::create_directory(door_folder);
        fs::permissions(door_folder, c.folder);
        write_file(scratch / "PASSWD", "root:x:0:0::/root:/bin/sh\n");
        write_file(door_folder / named("DORINFO#.DEF"), "HARBOR LIGHT BBS\r\nSAM\r\n");
        ASSERT_EQ(run({{"/bin/sh", "-c", c.plant}, door_folder}).status, 0) << c.name;
        auto const before = names_in(door_folder);
        fs::remove(scratch / "SYSLOG");
        auto const result = run({{"/usr/bin/timeout", "20", "/bin/sh", launch_script_path, "38400",
                                  (door_folder / named("DORINFO#.DEF")).string(), "/bin/sh", "-c", "echo started >DOOR.RAN"},
                                 door_folder,
                                 {{"PATH", path_with(programs_folder() + ":")}}});
        std::string const lines =
            named("RATELOK#: cannot rewrite the speed line of DORINFO#.DEF: the file ends before its fifth line\n")
            + "ratelok-door: " + (door_folder / named("DORINFO#.DEF")).string()
            + " was not rewritten, and the door not started\n";
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.console, lines) << c.name;
        EXPECT_EQ(read_file(scratch / "SYSLOG"), lines) << c.name;
        EXPECT_EQ(read_file(scratch / "PASSWD"), "root:x:0:0::/root:/bin/sh\n") << c.name;
        EXPECT_EQ(names_in(door_folder), with_lock_file(before, named("#")[0])) << c.name;
        if (fs::is_regular_file(door_folder / "ratelok.log") && !fs::is_symlink(door_folder / "ratelok.log")) {
            EXPECT_EQ(fs::file_size(door_folder / "ratelok.log"), c.plant[0] == 'l' ? 26u : 0u) << c.name;
        }
    }
}

TEST_F(launch_script, runs_no_program_that_an_empty_or_relative_path_entry_finds)
{
    // Installed without its programs beside it, and run with a PATH whose
    // empty and relative entries name the door's folder, where a user who
    // may write it has put programs of the node's name.
    fs::create_directories(scratch / "alone");
    fs::copy_file(launch_script_path, scratch / "alone" / "ratelok-door");
    fs::create_directories(scratch / "door" / "bin");
    for (fs::path const& planted : {scratch / "door" / named("RATELOK#"), scratch / "door" / "bin" / named("RATELOK#")}) {
        write_file(planted, "#!/bin/sh\necho planted >" + (scratch / "PLANTED.RAN").string() + "\n");
        fs::permissions(planted, fs::perms::owner_all);
    }
    fs::create_directory(scratch / "node1");
    write_file(scratch / "node1" / named("DORINFO#.DEF"), drop_file);
    auto const result = door("38400", scratch / "node1" / named("DORINFO#.DEF"),
                             (scratch / "alone" / "ratelok-door").string(), ":.:bin:");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console.rfind(named("ratelok-door: no program RATELOK# for DORINFO#.DEF in ") + (scratch / "alone").string()
                                   + " or on the PATH; ",
                                   0),
              0u)
        << result.console;
    EXPECT_FALSE(fs::exists(scratch / "PLANTED.RAN"));
    EXPECT_EQ(read_file(scratch / "node1" / named("DORINFO#.DEF")), drop_file);
    EXPECT_FALSE(fs::exists(scratch / "door" / "DOOR.RAN"));
}

TEST_F(launch_script, takes_the_program_from_the_path_where_the_one_beside_it_cannot_run)
{
    // Beside the script, a folder or a file that may not be run has the
    // program's name: the one on the PATH serves.
    struct {
        char const* name;
        std::function<void(fs::path const&)> make;
    } const cases[] = {
        {"a folder", [](fs::path const& at) { fs::create_directory(at); }},
        {"a file that may not be run",
         [](fs::path const& at) {
             write_file(at, "#!/bin/sh\nexit 9\n");
             fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
         }},
    };
    for (auto const& c : cases) {
        fs::path const alone = scratch / "alone";
        fs::remove_all(alone);
        fs::create_directories(alone);
        fs::copy_file(launch_script_path, alone / "ratelok-door");
        c.make(alone / named("RATELOK#"));
        fs::create_directories(scratch / "node1");
        write_file(scratch / "node1" / named("DORINFO#.DEF"), drop_file);
        auto const result = door("38400", scratch / "node1" / named("DORINFO#.DEF"), (alone / "ratelok-door").string());
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.console;
        EXPECT_EQ(read_file(scratch / "node1" / named("DORINFO#.DEF")), rewritten_with("38400")) << c.name;
        std::error_code ignored;
        EXPECT_TRUE(fs::remove(scratch / "door" / "DOOR.RAN", ignored)) << c.name;
    }
}

TEST_F(launch_script, shows_every_outside_text_as_plain_characters)
{
    // A folder's name, a door's and a rate that would each make a line of
    // their own in the log, or clear the sysop's screen.
    fs::path const folder = scratch / "node\n1\x1b[2J";
    fs::create_directory(folder);
    struct {
        char const* name;
        std::string rate;
        fs::path drop_path;
        char const* door_program;
        std::string line;
    } const cases[] = {
        {"the drop file's folder", "38400", folder / named("DORINFO#.DEF"), "/bin/sh",
         "ratelok-door: " + scratch.path().string() + named("/node\\n1\\033[2J/DORINFO#.DEF was not rewritten, and the door not started")},
        {"the rate", "384\n00", folder / named("DORINFO#.DEF"), "/bin/sh",
         "ratelok-door: the rate is '384\\n00'; give the locked port rate alone, as a number such as 38400"},
        {"the door", "38400", scratch / "node1" / named("DORINFO#.DEF"), "no\ndoor\\",
         "ratelok-door: there is no door no\\ndoor\\\\ to start; " + (scratch / "node1").string()
             + named("/DORINFO#.DEF was not rewritten")},
    };
    fs::create_directory(scratch / "node1");
    write_file(scratch / "node1" / named("DORINFO#.DEF"), drop_file);
    for (auto const& c : cases) {
        auto const result = door(c.rate, c.drop_path, launch_script_path, programs_folder() + ":", c.door_program);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_TRUE(result.console.ends_with(c.line + "\n")) << c.name << ": " << result.console;
        EXPECT_EQ(result.console.find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(read_file(scratch / "SYSLOG"), result.console) << c.name;
        fs::remove(scratch / "SYSLOG");
    }
    EXPECT_EQ(read_file(scratch / "node1" / named("DORINFO#.DEF")), drop_file);
}

TEST_F(launch_script, answers_help_and_version_on_standard_output_and_logs_nothing)
{
    // Asked from a folder of its own, as a sysop at a prompt asks.
    fs::path const tree = scratch / "ratelok";
    auto const installed = run({{cmake_program, "--install", build_folder, "--prefix", tree.string()}, scratch.path()});
    ASSERT_EQ(installed.status, 0) << installed.output << installed.console;
    fs::create_directory(scratch / "door");
    struct {
        char const* option;
        std::string output;  // a pattern
    } const cases[] = {
        {"--help", "usage: ratelok-door RATE DROP_FILE \\[DOOR \\[ARGUMENT...\\]\\]\n[^]*More: man ratelok-door.\n"},
        {"--version", "ratelok-door [0-9]+\\.[0-9]+\\.[0-9]+\\S*\n"},
    };
    for (auto const& c : cases) {
        auto const result = run({{"/bin/sh", (tree / "bin" / "ratelok-door").string(), c.option}, scratch / "door",
                                 {{"PATH", path_with("")}}});
        EXPECT_EQ(result.status, 0) << c.option << ": " << result.console;
        EXPECT_TRUE(std::regex_match(result.output, std::regex(c.output))) << c.option << ": " << result.output;
        EXPECT_EQ(result.console, "") << c.option;
        EXPECT_TRUE(names_in(scratch / "door").empty()) << c.option;
        EXPECT_FALSE(fs::exists(scratch / "SYSLOG")) << c.option;
    }
}

TEST_F(launch_script, refuses_a_rate_that_is_not_a_number_alone)
{
    // A Pascal door kit reads "19200 fast" as a local session at 0 baud.
    fs::create_directory(scratch / "node1");
    write_file(scratch / "node1" / named("DORINFO#.DEF"), drop_file);
    for (std::string const rate : {"19200 fast", "", "0", "fast", "-300", "0123"}) {
        auto const result = door(rate, scratch / "node1" / named("DORINFO#.DEF"));
        EXPECT_EQ(result.status, 1) << rate;
        EXPECT_EQ(result.console, "ratelok-door: the rate is '" + rate
                                      + "'; give the locked port rate alone, as a number such as 38400\n")
            << rate;
        EXPECT_EQ(read_file(scratch / "node1" / named("DORINFO#.DEF")), drop_file) << rate;
    }
}

#endif

}  // namespace
