// RATEDOOR.BAT RATE FOLDER NAME DOOR...: the cases that the DOS shells run,
// COMMAND.COM on FreeDOS and DOSBox's own. Each runs from C:\ with the
// programs of nodes 1 and 2 in C:\BIN, the folder that RATELOK names, and the
// door C:\BIN\DOOR.BAT, which says with what and where it started; nine
// words follow the name, the door and eight arguments.
#pragma once

struct door_case {
    char const* name;
    char const* folder;      // made on C:, the drop file in it, as the board wrote it
    char const* drop_name;   // that file, none when empty
    char const* given_folder;  // what the board's line gives RATEDOOR
    char const* given_name;
    bool rewritten;          // and the door started there
    char const* says;        // a line the console shows, and RATELOK.LOG holds unless rewritten
    char const* log_folder;  // where that RATELOK.LOG is
};

inline constexpr char const* door_words = "DOOR.BAT one two three four five six seven eight";

inline door_case const door_cases[] = {
    {"node 2's drop file", "NODE2", "DORINFO2.DEF", "\\NODE2", "DORINFO2.DEF", true,
     "door started with one two three four five six seven eight", ""},
    {"a name in lower case", "LOWER", "DORINFO2.DEF", "\\LOWER", "dorinfo2.def", true,
     "door started with one two three four five six seven eight", ""},
    {"a program not installed", "NODE3", "DORINFO3.DEF", "\\NODE3", "DORINFO3.DEF", false,
     "RATEDOOR: RATELOK3.COM is not in \\NODE3 or in the folder RATELOK names", "NODE3"},
    {"a letter, in either case", "NODEA", "DORINFOA.DEF", "\\NODEA", "DORINFOa.DEF", false,
     "RATEDOOR: RATELOKA.COM is not in \\NODEA or in the folder RATELOK names", "NODEA"},
    {"a drop file the program cannot rewrite", "EMPTY", "", "\\EMPTY", "DORINFO1.DEF", false,
     "RATEDOOR: \\EMPTY\\DORINFO1.DEF was not rewritten, and the door not started", "EMPTY"},
    {"a name no program serves", "NODE16", "DORINFO1.DEF", "\\NODE16", "DORINFO10.DEF", false,
     "RATEDOOR: no program serves DORINFO10.DEF", "NODE16"},
    // C:\ holds a stale DORINFO1.DEF, which must stay as it was.
    {"a folder that is not there", "NOWHERE1", "", "\\NOWHERE", "DORINFO1.DEF", false,
     "RATEDOOR: cannot work in \\NOWHERE: give a folder that is there, on the current drive", ""},
};
