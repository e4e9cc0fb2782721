// RATEDOOR.BAT in DOSBox's own shell, where most DOS doors run today: it has
// no FOR, and its batch files must still serve every case COMMAND.COM does.
// Every case runs in one DOSBox session; the folder it mounts as C: is read
// afterwards. (DOSBox's shell sends no CALL's output to a file: the door
// writes where and with what it started, and the log says the rest.)
#include "programs.hpp"
#include "support/door_cases.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace test_support;

TEST(dosbox, the_door_batch_file_starts_the_door_only_once_the_drop_file_is_rewritten)
{
    scratch_directory scratch;
    fs::path const c = scratch / "c";
    fs::path const d = scratch / "d";
    fs::create_directories(c / "BIN");
    for (char const* program : {"RATELOK1.COM", "RATELOK2.COM", "RATECD.COM"})
        fs::copy_file(fs::path(RATELOK_DOS_PROGRAMS) / program, c / "BIN" / program);
    write_file(c / "BIN" / "RATEDOOR.BAT", with_crlf(read_file(RATELOK_DOS_LAUNCH_SCRIPT)));
    write_file(c / "BIN" / "DOOR.BAT", "@ECHO OFF\r\nECHO door started with %1 %2 %3 %4 %5 %6 %7 %8>DOOR.RAN\r\n");
    // Stale drop files where the door must not run: the current folder, and
    // a folder on another drive, which CD would reach only on that drive.
    write_file(c / "DORINFO1.DEF", drop_file);
    fs::create_directories(d / "NODE1");
    write_file(d / "NODE1" / "DORINFO1.DEF", drop_file);

    std::string batch = "@ECHO OFF\r\nPATH C:\\BIN\r\nSET RATELOK=C:\\BIN\r\n";
    for (auto const& row : door_cases) {
        fs::create_directories(c / row.folder);
        fs::create_directories(c / row.door_folder);
        if (*row.drop_name != '\0')
            write_file(c / row.folder / row.drop_name, drop_file);
        batch += door_case_lines(row);
    }
    batch += std::string("CD \\\r\nCALL RATEDOOR 19200 D:\\NODE1 DORINFO1.DEF ") + door_words + "\r\n";
    batch += "ECHO done>C:\\DONE.TXT\r\n";
    write_file(c / "CASES.BAT", batch);
    write_file(scratch / "dosbox.conf", "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=16\n[cpu]\ncycles=max\n"
                                        "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n"
                                        "mount c \"" + c.string() + "\"\nmount d \"" + d.string() + "\"\n"
                                        "c:\ncall c:\\CASES.BAT\nexit\n");
    auto const result = run({{"/usr/bin/env", "HOME=" + scratch.path().string(), "SDL_VIDEODRIVER=dummy",
                              "SDL_AUDIODRIVER=dummy", "timeout", "120", RATELOK_DOSBOX, "-conf",
                              (scratch / "dosbox.conf").string(), "-noconsole"},
                             scratch.path()});
    ASSERT_TRUE(fs::exists(c / "DONE.TXT")) << "DOSBox did not run the cases to their end: " << result.output
                                            << result.console;

    for (auto const& row : door_cases) {
        fs::path const folder = c / row.folder;
        fs::path const door_folder = c / row.door_folder;
        // Nothing is left of the way back.
        EXPECT_FALSE(fs::exists(folder / "RATEBACK.BAT")) << row.name;
        if (row.ratecd_on_path) {
            EXPECT_FALSE(fs::exists(door_folder / "RATEHOME.$$$")) << row.name;
        }
        if (row.rewritten) {
            EXPECT_EQ(read_file(folder / row.drop_name), rewritten_with("19200")) << row.name;
            // In the folder it was called from.
            ASSERT_TRUE(fs::exists(door_folder / "DOOR.RAN")) << row.name;
            EXPECT_EQ(read_file(door_folder / "DOOR.RAN"), std::string(row.says) + "\r\n") << row.name;
            EXPECT_FALSE(fs::exists(folder / "DOOR.RAN")) << row.name;
            EXPECT_FALSE(fs::exists(folder / "RATELOK.LOG")) << row.name;
            continue;
        }
        if (*row.drop_name != '\0')
            EXPECT_EQ(read_file(folder / row.drop_name), drop_file) << row.name;
        EXPECT_FALSE(fs::exists(folder / "DOOR.RAN")) << row.name;
        EXPECT_FALSE(fs::exists(door_folder / "DOOR.RAN")) << row.name;
        std::string const log = read_file(c / row.log_folder / "RATELOK.LOG");
        EXPECT_NE(log.find(row.says), std::string::npos) << row.name << ": " << log;
    }
    // Nothing ran outside the folder it was given, on either drive.
    EXPECT_NE(read_file(c / "RATELOK.LOG").find("RATEDOOR: cannot work in D:\\NODE1"), std::string::npos);
    EXPECT_EQ(read_file(c / "DORINFO1.DEF"), drop_file);
    EXPECT_EQ(read_file(d / "NODE1" / "DORINFO1.DEF"), drop_file);
    EXPECT_FALSE(fs::exists(c / "DOOR.RAN"));
    EXPECT_FALSE(fs::exists(d / "NODE1" / "DOOR.RAN"));
    EXPECT_FALSE(fs::exists(c / "RATEDOOR.$$$"));
    EXPECT_FALSE(fs::exists(c / "RATEHOME.$$$"));
    EXPECT_FALSE(fs::exists(d / "NODE1" / "RATEBACK.BAT"));
}

}  // namespace
