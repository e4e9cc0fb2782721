// The DOS programs on the FreeDOS kernel, under qemu: what DOSBox cannot
// show. A drop file's attributes, files a cut-off run left with theirs, a
// write-protected disk, a full one, Ctrl-C pressed mid-run, a power cut at
// any moment of a run, and RATEDOOR.BAT as COMMAND.COM runs it. Every case
// but the power cuts runs in one boot, one after another, each in its own
// folder; the disks are read from outside once DOS is done.
#include "freedos_setup.hpp"
#include "support/door_cases.hpp"
#include "support/files.hpp"
#include "support/mid_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace test_support;
using test_support::freedos::disk;
namespace fs = std::filesystem;

// The sample drop file with `count` more lines of `width` bytes.
std::string drop_file_of_size(std::size_t count, std::size_t width)
{
    std::string text = drop_file;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(width, 'X') + "\r\n";
    return text;
}

// The new drop file keeps read-only, hidden and system, and has archive, as
// DOS gives every file written, so that a backup takes the new caller's.
struct attribute_case {
    char const* name;
    char const* folder;
    char const* before;
    char const* after;
};

attribute_case const attribute_cases[] = {
    {"no attribute", "ATTR0", "", "A"},
    {"read-only", "ATTR1", "R", "RA"},
    {"hidden", "ATTR2", "H", "HA"},
    {"archive", "ATTR3", "A", "A"},
    {"read-only, hidden, system and archive", "ATTR4", "RHSA", "RHSA"},
};

// A file left by a run cut off (by a reset or a power cut) before its end,
// read-only, hidden or system as DOS let a user or a tool make it.
struct leftover_case {
    char const* name;
    char const* folder;
    char const* left_name;
    char const* left_attributes;
    bool drop_file_there;      // the drop file beside it, as the board wrote it
    char const* attributes;    // the drop file's after the run
};

leftover_case const leftover_cases[] = {
    {"the old drop file as a read-only DORINFO1.BAK, and none in place", "LEFT0", "DORINFO1.BAK", "R", false, "RA"},
    {"a stale read-only, hidden, system DORINFO1.TMP", "LEFT2", "DORINFO1.TMP", "RHS", true, "A"},
};

std::string const next_caller = next_callers();
std::string const full_disk_drop_file = drop_file_of_size(200, 98);  // 20 KB, with 8 KB left on the disk
std::string const big_drop_file = drop_file_of_size(60000, 98);       // 6 MB: seconds of a run

// How one case ended: what the console showed between its header and its
// status line, and the ERRORLEVEL there.
struct case_result {
    std::string console;
    int status = -1;
};

// The whole lane, made and booted once, on first use.
struct lane {
    scratch_directory scratch;
    disk boot_disk = disk::boot_floppy(freedos_tools, scratch / "boot.img");
    disk c = disk::hard_disk(freedos_tools, scratch / "c.img");
    disk b = disk::floppy(freedos_tools, scratch / "b.img");
    disk d = disk::hard_disk(freedos_tools, scratch / "d.img");
    std::uintmax_t d_free = 0;
    freedos::boot_outcome booted;
    std::map<std::string, case_result> cases;

    lane()
    {
        std::string batch = "@ECHO OFF\r\nPATH C:\\BIN\r\nSET RATELOK=C:\\BIN\r\n";
        auto const add_case = [&batch](std::string const& id, std::string const& lines) {
            batch += "ECHO == " + id + "\r\n" + lines + "ECHO == status %ERRORLEVEL%\r\n";
        };
        c.make_folder("BIN");
        for (char const* program : {"RATELOK1.COM", "RATELOK2.COM", "RATECD.COM"})
            c.put(std::string("BIN\\") + program, read_file(std::string(dos_programs) + "/" + program), "A");
        c.put("BIN\\RATEDOOR.BAT", with_crlf(read_file(dos_launch_script)), "A");
        c.put("BIN\\DOOR.BAT", "@ECHO OFF\r\nECHO door started with %1 %2 %3 %4 %5 %6 %7 %8\r\nCD\r\n", "A");
        c.put("DORINFO1.DEF", drop_file, "A");

        for (auto const& row : attribute_cases) {
            c.make_folder(row.folder);
            c.put(std::string(row.folder) + "\\DORINFO1.DEF", drop_file, row.before);
            add_case(row.folder, std::string("CD \\") + row.folder + "\r\nRATELOK1 19200\r\n");
        }
        for (auto const& row : leftover_cases) {
            c.make_folder(row.folder);
            if (row.drop_file_there)
                c.put(std::string(row.folder) + "\\DORINFO1.DEF", drop_file, "A");
            c.put(std::string(row.folder) + "\\" + row.left_name,
                  row.drop_file_there ? rewritten_with("57600") : drop_file, row.left_attributes);
            add_case(row.folder, std::string("CD \\") + row.folder + "\r\nRATELOK1 19200\r\n");
        }

        // Beside a drop file, the old one aside: the next caller's, put there
        // after it; the one whose rewrite the drop file is; and one older by
        // its time stamp.
        c.make_folder("ASIDE");
        c.put("ASIDE\\DORINFO1.DEF", drop_file, "A");
        c.put("ASIDE\\DORINFO1.BAK", next_caller, "R");
        add_case("ASIDE", "CD \\ASIDE\r\nRATELOK1 19200\r\n");
        c.make_folder("OWN");
        c.put("OWN\\DORINFO1.DEF", rewritten_with("57600"), "A");
        c.put("OWN\\DORINFO1.BAK", drop_file, "RA");
        add_case("OWN", "CD \\OWN\r\nRATELOK1 19200\r\n");
        c.make_folder("OLDER");
        c.put("OLDER\\DORINFO1.BAK", next_caller, "A", std::chrono::hours(1));
        c.put("OLDER\\DORINFO1.DEF", drop_file, "A");
        add_case("OLDER", "CD \\OLDER\r\nRATELOK1 19200\r\n");

        b.put("DORINFO1.DEF", drop_file, "A");
        add_case("PROTECTED", "B:\r\nRATELOK1 19200\r\n");
        batch += "C:\r\n";

        d.put("DORINFO1.DEF", full_disk_drop_file, "A");
        d.fill_leaving(8192);
        d_free = d.free_bytes();
        add_case("FULL", "D:\r\nRATELOK1 19200\r\n");
        batch += "C:\r\n";

        for (auto const& row : door_cases) {
            c.make_folder(row.folder);
            c.make_folder(row.door_folder);
            if (*row.drop_name != '\0')
                c.put(std::string(row.folder) + "\\" + row.drop_name, drop_file, "A");
            add_case(row.folder, door_case_lines(row));
        }
        batch += "CD \\\r\n";

        // Last, as a Ctrl-C that came too early would have COMMAND.COM ask
        // whether to end the batch file.
        c.make_folder("BREAK");
        c.put("BREAK\\DORINFO1.DEF", big_drop_file, "A");
        add_case("BREAK", "CD \\BREAK\r\nBREAK ON\r\nRATELOK1 19200\r\n");

        c.put("CASES.BAT", batch, "A");
        booted = freedos::boot(freedos_tools, {.boot = &boot_disk, .second_floppy = &b,
                                              .second_floppy_write_protected = true, .hard_disks = {&c, &d}},
                               {{.after_line = "== BREAK", .once_written = c.image(), .key = "ctrl-c"}},
                               scratch.path(), std::chrono::seconds(240));
        read_cases();
    }

    void read_cases()
    {
        std::string const& console = booted.console;
        std::size_t at = 0;
        while ((at = console.find("== ", at)) != std::string::npos) {
            std::size_t const id_end = console.find('\n', at);
            std::string const id = console.substr(at + 3, id_end - at - 3);
            std::size_t const status_at = console.find("== status ", id_end);
            if (id.starts_with("status") || status_at == std::string::npos)
                break;
            case_result& result = cases[id];
            result.console = console.substr(id_end + 1, status_at - id_end - 1);
            result.status = std::stoi(console.substr(status_at + 10));
            at = status_at + 10;
        }
    }
};

lane& the_lane()
{
    static lane booted;
    return booted;
}

// Each test starts here: a boot that did not run to its end shows what the console had.
lane& booted()
{
    lane& it = the_lane();
    EXPECT_TRUE(it.booted.ended) << it.booted.console;
    return it;
}

// The case in `folder` ended quietly with the drop file rewritten, alone
// there, with `attributes`.
void expect_rewritten_alone(lane& on, char const* folder, char const* attributes, char const* row)
{
    case_result const& result = on.cases[folder];
    EXPECT_EQ(result.status, 0) << row << ": " << result.console;
    EXPECT_EQ(result.console, "") << row;
    EXPECT_EQ(on.c.listing(folder), (std::map<std::string, std::string>{{"DORINFO1.DEF", attributes}})) << row;
    EXPECT_EQ(on.c.get(std::string(folder) + "\\DORINFO1.DEF"), rewritten_with("19200")) << row;
}

TEST(freedos, a_drop_files_attributes_are_kept)
{
    lane& on = booted();
    for (auto const& row : attribute_cases)
        expect_rewritten_alone(on, row.folder, row.after, row.name);
}

TEST(freedos, files_a_cut_off_run_left_go_whatever_their_attributes)
{
    lane& on = booted();
    for (auto const& row : leftover_cases)
        expect_rewritten_alone(on, row.folder, row.attributes, row.name);
}

TEST(freedos, a_file_aside_beside_the_drop_file_goes_only_where_it_is_the_older)
{
    // One not older than the drop file may be the caller's (see the DOSBox
    // case in the program test): both stay as they were, and the line names
    // them. One whose rewrite the drop file is, as a run cut off after its
    // second rename leaves it, or older by its time stamp, goes, read-only
    // or not, and the run goes on.
    lane& on = booted();
    case_result const& result = on.cases["ASIDE"];
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot rewrite DORINFO1.DEF: DORINFO1.BAK is there too\n");
    EXPECT_EQ(on.c.listing("ASIDE"), (std::map<std::string, std::string>{{"DORINFO1.BAK", "R"}, {"DORINFO1.DEF", "A"}}));
    EXPECT_EQ(on.c.get("ASIDE\\DORINFO1.DEF"), drop_file);
    EXPECT_EQ(on.c.get("ASIDE\\DORINFO1.BAK"), next_caller);
    expect_rewritten_alone(on, "OWN", "A", "beside its own rewrite");
    expect_rewritten_alone(on, "OLDER", "A", "older by its time stamp");
}

TEST(freedos, a_write_protected_disk_leaves_the_drop_file_and_says_so)
{
    lane& on = booted();
    case_result const& result = on.cases["PROTECTED"];
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot create DORINFO1.TMP: the disk is write-protected\n");
    EXPECT_EQ(on.b.listing(""), (std::map<std::string, std::string>{{"DORINFO1.DEF", "A"}}));
    EXPECT_EQ(on.b.get("DORINFO1.DEF"), drop_file);
}

TEST(freedos, a_full_disk_leaves_the_drop_file_and_its_space_and_says_so)
{
    lane& on = booted();
    case_result const& result = on.cases["FULL"];
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.console, "RATELOK1: cannot write DORINFO1.TMP: the disk is full\n");
    EXPECT_EQ(on.d.listing(""), (std::map<std::string, std::string>{{"DORINFO1.DEF", "A"}, {"FILL.BIN", "A"}}));
    EXPECT_EQ(on.d.get("DORINFO1.DEF"), full_disk_drop_file);
    EXPECT_EQ(on.d.free_bytes(), on.d_free);
}

TEST(freedos, ctrl_c_mid_run_leaves_the_old_drop_file_and_no_temporary_file_with_errorlevel_3)
{
    lane& on = booted();
    case_result const& result = on.cases["BREAK"];
    EXPECT_EQ(result.status, 3) << result.console;
    EXPECT_NE(result.console.find("RATELOK1: stopped by Ctrl-C"), std::string::npos) << result.console;
    EXPECT_EQ(on.c.listing("BREAK"), (std::map<std::string, std::string>{{"DORINFO1.DEF", "A"}}));
    EXPECT_EQ(on.c.get("BREAK\\DORINFO1.DEF"), big_drop_file);
}

// The entries of a log of writes: for each, its number and whether it is a
// write (the others are flushes).
std::vector<std::pair<int, bool>> entries_of(fs::path const& log)
{
    auto const listed = run({{write_replayer, "list", log.string()}, log.parent_path()});
    EXPECT_EQ(listed.status, 0) << listed.console;
    std::vector<std::pair<int, bool>> entries;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        entries.emplace_back(std::stoi(line), line.find(" write") != std::string::npos);
    return entries;
}

// A run's every write to the disk recorded (qemu's blklogwrites), and each
// state a power cut could leave written again onto the disk as it was
// before the run, one entry more each time. Every state must hold the old
// drop file or the new one whole, or only the old one aside as DORINFO1.BAK;
// a disk check must find nothing to say of either (only the clusters of a
// temporary file cut short are lost, which CHKDSK /F gives back); and the
// next run, whether or not the board wrote the next caller's drop file
// first, must end with errorlevel 0, its rewrite in place and nothing left
// beside it.
TEST(freedos, a_power_cut_at_any_write_of_a_run_leaves_a_whole_drop_file_and_the_next_run_ends_well)
{
    scratch_directory scratch;
    disk boot_disk = disk::boot_floppy(freedos_tools, scratch / "boot.img");
    disk before = disk::hard_disk(freedos_tools, scratch / "before.img");
    before.make_folder("BIN");
    before.put("BIN\\RATELOK1.COM", read_file(std::string(dos_programs) + "/RATELOK1.COM"), "A");
    before.make_folder("CUT");
    // Written by the board an hour before, as the next caller's is after.
    before.put("CUT\\DORINFO1.DEF", drop_file, "A", std::chrono::hours(1));
    auto const run_at = [](std::string const& rate) {
        return "@ECHO OFF\r\nPATH C:\\BIN\r\nCD \\CUT\r\nECHO == CUT\r\nRATELOK1 " + rate
               + "\r\nECHO == status %ERRORLEVEL%\r\n";
    };
    auto const status_of = [](std::string const& console) {
        std::size_t const at = console.find("== status ");
        return at == std::string::npos ? -1 : std::stoi(console.substr(at + 10));
    };
    auto const touches_the_drop_file = [](std::string const& said) {
        return said.find("DORINFO1.DEF") != std::string::npos || said.find("DORINFO1.BAK") != std::string::npos;
    };
    before.put("CASES.BAT", run_at("19200"), "A");

    disk const recorded = before.copy_to(scratch / "recorded.img");
    fs::path const log = scratch / "writes.log";
    auto const ran = freedos::boot(freedos_tools, {.boot = &boot_disk, .hard_disks = {&recorded}, .writes_of_c = log},
                                   {}, scratch.path(), std::chrono::seconds(120));
    ASSERT_TRUE(ran.ended) << ran.console;
    ASSERT_EQ(status_of(ran.console), 0) << ran.console;
    ASSERT_EQ(recorded.get("CUT\\DORINFO1.DEF"), rewritten_with("19200"));
    auto const entries = entries_of(log);
    int const writes = static_cast<int>(std::count_if(entries.begin(), entries.end(), [](auto const& e) { return e.second; }));
    ASSERT_GT(writes, 4) << "the run wrote too little to the disk to show anything";

    int aside_alone = 0;
    int both = 0;
    for (auto const& [entry, is_write] : entries) {
        if (!is_write)
            continue;
        std::string const state = "cut after entry " + std::to_string(entry);
        disk const cut = before.copy_to(scratch / "cut.img");
        auto const applied = run({{write_replayer, "apply", log.string(), cut.image().string(), "0",
                                   std::to_string(entry + 1)},
                                  scratch.path()});
        ASSERT_EQ(applied.status, 0) << applied.console;
        auto const drop = cut.get("CUT\\DORINFO1.DEF");
        auto const aside = cut.get("CUT\\DORINFO1.BAK");
        EXPECT_TRUE(drop == drop_file || drop == rewritten_with("19200") || (!drop && aside == drop_file))
            << state << ": " << (drop ? std::to_string(drop->size()) + " bytes" : "no drop file");
        aside_alone += !drop && aside;
        both += drop && aside;
        std::string const checked = cut.check();
        EXPECT_FALSE(touches_the_drop_file(checked)) << state << ": " << checked;
        // As a sysop runs CHKDSK /F after a power cut.
        cut.check(true);

        for (bool const board_wrote : {false, true}) {
            disk const next = cut.copy_to(scratch / "next.img");
            std::string const caller = board_wrote ? next_caller : drop_file;
            if (board_wrote)
                next.put("CUT\\DORINFO1.DEF", next_caller, "A");
            next.put("CASES.BAT", run_at("38400"), "A");
            auto const again = freedos::boot(freedos_tools, {.boot = &boot_disk, .hard_disks = {&next}}, {},
                                             scratch.path(), std::chrono::seconds(120));
            std::string const row = state + (board_wrote ? ", the board's next file written" : "");
            EXPECT_TRUE(again.ended) << row << ": " << again.console;
            EXPECT_EQ(status_of(again.console), 0) << row << ": " << again.console;
            EXPECT_EQ(next.get("CUT\\DORINFO1.DEF"), rewritten_with("38400", caller)) << row;
            EXPECT_EQ(next.listing("CUT"), (std::map<std::string, std::string>{{"DORINFO1.DEF", "A"}})) << row;
            std::string const checked_after = next.check();
            EXPECT_FALSE(touches_the_drop_file(checked_after)) << row << ": " << checked_after;
        }
    }
    // The cuts fell between the renames, and between the second one and the
    // removal of the old drop file aside, or the test showed nothing.
    EXPECT_GT(aside_alone, 0);
    EXPECT_GT(both, 0);
}

TEST(freedos, the_door_batch_file_starts_the_door_only_once_the_drop_file_is_rewritten)
{
    lane& on = booted();
    for (auto const& row : door_cases) {
        case_result const& result = on.cases[row.folder];
        EXPECT_NE(result.console.find(row.says), std::string::npos) << row.name << ": " << result.console;
        std::string const drop_path = std::string(row.folder) + "\\" + row.drop_name;
        // Nothing is left of the way back.
        EXPECT_FALSE(on.c.get(std::string(row.folder) + "\\RATEBACK.BAT")) << row.name;
        if (row.ratecd_on_path) {
            EXPECT_FALSE(on.c.get(std::string(row.door_folder) + "\\RATEHOME.$$$")) << row.name;
        }
        if (row.rewritten) {
            // In the folder it was called from.
            EXPECT_NE(result.console.find(std::string(row.says) + "\nC:\\" + row.door_folder + "\n"), std::string::npos)
                << row.name << ": " << result.console;
            EXPECT_EQ(on.c.get(drop_path), rewritten_with("19200")) << row.name;
            EXPECT_EQ(on.c.get(std::string(row.folder) + "\\RATELOK.LOG"), std::nullopt) << row.name;
            continue;
        }
        auto const log = on.c.get(*row.log_folder == '\0' ? std::string("RATELOK.LOG")
                                                           : std::string(row.log_folder) + "\\RATELOK.LOG");
        EXPECT_EQ(result.console.find("door started"), std::string::npos) << row.name << ": " << result.console;
        if (*row.drop_name != '\0')
            EXPECT_EQ(on.c.get(drop_path), drop_file) << row.name;
        ASSERT_TRUE(log) << row.name << ": " << result.console;
        EXPECT_NE(log->find(row.says), std::string::npos) << row.name << ": " << *log;
    }
    // Nothing ran outside the folder it was given.
    EXPECT_EQ(on.c.get("DORINFO1.DEF"), drop_file);
}

}  // namespace
