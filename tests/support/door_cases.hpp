// RATEDOOR.BAT RATE FOLDER NAME DOOR...: the cases that the DOS shells run,
// COMMAND.COM on FreeDOS and DOSBox's own. Each runs from a door folder of
// its own, as a board's batch file does, with the programs of nodes 1 and 2
// and RATECD.COM in C:\BIN, the folder that RATELOK names and the PATH holds,
// and the door C:\BIN\DOOR.BAT, which says with what and where it started;
// nine words follow the name, the door and eight arguments.
#pragma once

#include <string>

struct door_case {
    char const* name;
    char const* folder;      // made on C:, the drop file in it, as the board wrote it
    char const* drop_name;   // that file, none when empty
    char const* given_folder;  // what the board's line gives RATEDOOR
    char const* given_name;
    bool rewritten;          // and the door started in door_folder
    char const* says;        // a line the console shows, and RATELOK.LOG holds unless rewritten
    char const* log_folder;  // where that RATELOK.LOG is
    char const* door_folder;  // made on C:, where the board's batch file calls RATEDOOR
    bool ratecd_on_path = true;  // RATECD.COM, which RATEDOOR.BAT finds its way back with
};

inline constexpr char const* door_words = "DOOR.BAT one two three four five six seven eight";

inline door_case const door_cases[] = {
    {"node 2's drop file", "NODE2", "DORINFO2.DEF", "\\NODE2", "DORINFO2.DEF", true,
     "door started with one two three four five six seven eight", "", "GAME2"},
    {"a name in lower case", "LOWER", "DORINFO2.DEF", "\\LOWER", "dorinfo2.def", true,
     "door started with one two three four five six seven eight", "", "GAMEL"},
    {"a program not installed", "NODE3", "DORINFO3.DEF", "\\NODE3", "DORINFO3.DEF", false,
     "RATEDOOR: RATELOK3.COM is not in \\NODE3 or in the folder RATELOK names", "NODE3", "GAME3"},
    {"a letter, in either case", "NODEA", "DORINFOA.DEF", "\\NODEA", "DORINFOa.DEF", false,
     "RATEDOOR: RATELOKA.COM is not in \\NODEA or in the folder RATELOK names", "NODEA", "GAMEA"},
    {"a drop file the program cannot rewrite", "EMPTY", "", "\\EMPTY", "DORINFO1.DEF", false,
     "RATEDOOR: \\EMPTY\\DORINFO1.DEF was not rewritten, and the door not started", "EMPTY", "GAMEE"},
    {"a name no program serves", "NODE16", "DORINFO1.DEF", "\\NODE16", "DORINFO10.DEF", false,
     "RATEDOOR: no program serves DORINFO10.DEF", "NODE16", "GAME16"},
    // C:\ holds a stale DORINFO1.DEF, which must stay as it was.
    {"a folder that is not there", "NOWHERE1", "", "\\NOWHERE", "DORINFO1.DEF", false,
     "RATEDOOR: cannot work in \\NOWHERE: give a folder that is there, on the current drive", "GAMEN", "GAMEN"},
    {"no RATECD.COM on the PATH", "NOCD", "DORINFO1.DEF", "\\NOCD", "DORINFO1.DEF", false,
     "RATEDOOR: RATECD.COM is not on the PATH", "NOCD", "GAMEX", false},
};

// The lines of the board's batch file for `row`: from its door folder, with
// the PATH the row gives.
inline std::string door_case_lines(door_case const& row)
{
    std::string const call = std::string(" 19200 ") + row.given_folder + " " + row.given_name + " " + door_words;
    if (row.ratecd_on_path)
        return std::string("CD \\") + row.door_folder + "\r\nCALL RATEDOOR" + call + "\r\n";
    return std::string("CD \\") + row.door_folder + "\r\nPATH C:\\\r\nCALL C:\\BIN\\RATEDOOR" + call
           + "\r\nPATH C:\\BIN\r\n";
}
