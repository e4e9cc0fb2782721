// RATELOK1, RATELOK2 and the rest: puts the locked port rate into the speed
// line of a door's drop file, DORINFO1.DEF, DORINFO2.DEF or the one its name
// names, before the door starts.
#include "locked_rate.hpp"
#include "node_name.hpp"
#include "runtime/runtime.hpp"
#include "speed_line.hpp"

#include <array>
#include <string_view>

// The program's name and version, made from src/version.cpp.in.
extern char const version_text[];

namespace {

// The texts that name the node's files: fixed at build time on DOS, whose
// programs are built one for each node, so that an error stop can name them
// without memory; elsewhere one program serves every node, told by the
// name it is called by.
template <std::size_t size>
constexpr std::array<char, size + 2> with_node(char const (&pattern)[size], std::string_view node)
{
    // Each '#' becomes the node's one or two digits; no pattern holds more
    // than two.
    std::array<char, size + 2> text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (pattern[i] == '#') {
            for (char digit : node)
                text[at++] = digit;
        } else {
            text[at++] = pattern[i];
        }
    }
    return text;
}

struct node_texts {
    explicit constexpr node_texts(node_digits node)
        : program(with_node("RATELOK#", node.view())),
          drop_file(with_node("DORINFO#.DEF", node.view())),
          temp_file(with_node("DORINFO#.TMP", node.view())),
          // Only the drop file is ever looked for; without it, the program was
          // most likely started in the wrong folder. In words that hold in
          // every shell, DOS's COMMAND.COM too.
          wrong_folder(with_node(
              "run it in the folder that holds DORINFO#.DEF: cd to that folder, then run RATELOK# 19200", node.view()))
    {
    }
    std::array<char, sizeof "RATELOK#" + 2> program;
    std::array<char, sizeof "DORINFO#.DEF" + 2> drop_file;
    std::array<char, sizeof "DORINFO#.TMP" + 2> temp_file;
    std::array<char, sizeof "run it in the folder that holds DORINFO#.DEF: cd to that folder, then run RATELOK# 19200"
                         + 2>
        wrong_folder;
};

#ifdef RATELOK_FILE_DIGIT
// The build's node digit, 1 to 9, 0 or a letter: the only difference
// between RATELOK1.COM and RATELOK2.COM.
#define RATELOK_TEXT_OF(digit) #digit
#define RATELOK_TEXT(digit) RATELOK_TEXT_OF(digit)
static_assert(sizeof RATELOK_TEXT(RATELOK_FILE_DIGIT) == 2, "a node digit is one character");
constexpr node_texts built_texts(node_digits(RATELOK_TEXT(RATELOK_FILE_DIGIT)));
#else
// The names the program answers to, for a name that names no node.
constexpr std::string_view names_of_nodes =
    "call it by its node's name: RATELOK1 to RATELOK9, RATELOK0 and RATELOKA to RATELOKZ work on DORINFO1.DEF "
    "to DORINFO9.DEF, DORINFO0.DEF and DORINFOA.DEF to DORINFOZ.DEF, and RATELOK10 to RATELOKFF on DORINFO10.DEF "
    "to DORINFOFF.DEF";
#endif

// "RATELOKA 1.0.0": the name the program is called by, and the version from
// the first line of its name and version, after the CR that begins it.
[[noreturn]] void show_version(std::string_view program_name)
{
    std::string_view const text(version_text + 1);
    std::string_view const line = text.substr(0, text.find('\r'));
    runtime::answer({{program_name, line.substr(line.find(' '))}});
}

// What the program does, for a sysop who asks it.
[[noreturn]] void show_help(std::string_view program_name, std::string_view drop_file_name)
{
    runtime::answer({
        {"Usage: ", program_name, " RATE"},
        {"Puts RATE, the port's locked rate (a number, as 38400), into the speed line"},
        {"of ", drop_file_name, " in the current folder, its fifth line: \"2400 BAUD,N,8,1\""},
        {"becomes \"38400 BAUD,N,8,1\", and every other byte stays as it was. Run it just"},
        {"before the door starts."},
        {""},
        {"Exit status: 0, rewritten; 1, an error, which a line on standard error names;"},
        {"2, the usage screen was shown (RATE missing, zero or no number)."},
        {""},
        {program_name, " --version prints the program's version. More: man ", program_name, ", or on"},
        {"Windows README.TXT, beside the programs."},
    });
}

constexpr int bright_red = 12;

constexpr std::string_view usage_lines[] = {
    "", "To run use command: RATELOK BAUD", "BAUD = Locked Port Rate", "Example:", "RATELOK 19200", "",
};

[[noreturn]] void show_usage()
{
    runtime::console_colour(bright_red);
    for (std::string_view line : usage_lines)
        runtime::console_line({line});
    runtime::console_reset();
    runtime::end(runtime::usage_shown);
}

// The rewritten drop file goes straight into the temporary file.
class into_temp_file : public speed_line_rewriter::output {
public:
    explicit into_temp_file(runtime::temp_file& file) : file_(file) {}
    void write(std::string_view bytes) override { file_.write(bytes); }

private:
    runtime::temp_file& file_;
};

void rewrite(runtime::drop_file& drop_file, runtime::temp_file& temp_file, std::string_view locked_rate)
{
    speed_line_rewriter rewriter(locked_rate);
    into_temp_file into(temp_file);
    for (auto block = drop_file.read(); !block.empty(); block = drop_file.read()) {
        rewriter.feed(block, into);
        if (rewriter.speed_line_too_long())
            break;
    }
    if (!rewriter.finish(into))
        runtime::stop({"cannot rewrite the speed line of ", drop_file.name()},
                      "the file ends before its fifth line");
    // The most used door kit reads a line into 80 bytes with its line end:
    // a longer speed line would move every line after it, the caller's name
    // and time left among them.
    if (rewriter.speed_line_too_long())
        runtime::stop({"cannot rewrite the speed line of ", drop_file.name()},
                      "the rate makes the speed line too long for a door to read");
}

// How often a run starts over on the drop file that the BBS put in place of
// the one it read, before it gives up.
constexpr int most_rewrites = 5;
constexpr std::string_view replaced_each_time =
    "the BBS put a new drop file in its place during each of 5 rewrites";
static_assert(most_rewrites == 5, "replaced_each_time says 5");

}  // namespace

int main(int argc, char** argv)
{
#ifdef RATELOK_FILE_DIGIT
    node_texts const& texts = built_texts;
#else
    std::string_view const called = runtime::called_name(argc, argv);
    node_digits const node = node_of(called);
    if (node.empty()) {
        runtime::start(called.empty() ? "RATELOK" : called);
        runtime::stop({"cannot tell the node from the name ", called}, names_of_nodes);
    }
    node_texts const texts(node);
#endif
    std::string_view const program_name(texts.program.data());
    std::string_view const drop_file_name(texts.drop_file.data());
    std::string_view const temp_file_name(texts.temp_file.data());
    std::string_view const wrong_folder(texts.wrong_folder.data());

    runtime::start(program_name);
    // Asked as GNU tools and packagers ask: no file is touched.
    switch (runtime::what_is_asked(argc, argv)) {
    case runtime::asked::help:
        show_help(program_name, drop_file_name);
    case runtime::asked::version:
        show_version(program_name);
    case runtime::asked::rewrite:
        break;
    }
    // The run's steps: open the drop file (on DOS, after putting back the
    // old one that a run cut off between its renames left aside); take the
    // turn; finish a swap that a run cut off left; create the temporary
    // file; write the rewrite into it; put it in the drop file's place.
    auto drop_file = runtime::drop_file::open(drop_file_name, wrong_folder);
    runtime::take_turn(drop_file, temp_file_name);
    runtime::temp_file::finish_a_cut_off_swap(drop_file, temp_file_name);
    // The temporary file is made before the rate is looked at, as DOS batch
    // files that call the program have always seen it: after the usage
    // screen an empty one remains, and a folder where it cannot be made
    // stops the run whatever the rate.
    auto temp_file = runtime::temp_file::create(temp_file_name, drop_file);
    auto const locked_rate = runtime::command_tail(argc, argv);
    if (holds_line_break(locked_rate))
        runtime::stop({"cannot use the command line as the locked rate"}, "it holds a line break or Ctrl-Z");
    if (is_worth_zero(locked_rate))
        show_usage();

    // The BBS may put the next caller's drop file in place meanwhile: then
    // that one is rewritten, and the next caller keeps his name and time.
    for (int rewrites = 1;; ++rewrites) {
        rewrite(drop_file, temp_file, locked_rate);
        if (temp_file.replace(drop_file) == runtime::temp_file::outcome::done)
            break;
        if (rewrites == most_rewrites)
            runtime::stop({"cannot rewrite ", drop_file.name()}, replaced_each_time);
    }
    runtime::end(runtime::rewritten);
}
