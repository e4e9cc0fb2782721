// RATELOK1, RATELOK2: puts the locked port rate into the speed line of a
// door's drop file, DORINFO1.DEF or DORINFO2.DEF, before the door starts.
#include "locked_rate.hpp"
#include "runtime/runtime.hpp"
#include "speed_line.hpp"

#include <array>
#include <string_view>

// The program's name and version, made from src/version.cpp.in.
extern char const version_text[];

namespace {

// The build's node digit, 1 to 9 or a letter for node 10 and up: the only
// difference between RATELOK1 and RATELOK2.
#define RATELOK_TEXT_OF(digit) #digit
#define RATELOK_TEXT(digit) RATELOK_TEXT_OF(digit)
constexpr char file_digit = RATELOK_TEXT(RATELOK_FILE_DIGIT)[0];
static_assert(sizeof RATELOK_TEXT(RATELOK_FILE_DIGIT) == 2, "a node digit is one character");

// Fixed at build time, so that an error stop can name them without memory.
template <std::size_t size>
constexpr std::array<char, size> with_file_digit(char const (&pattern)[size])
{
    std::array<char, size> text{};
    for (std::size_t i = 0; i < size; ++i)
        text[i] = pattern[i] == '#' ? file_digit : pattern[i];
    return text;
}

constexpr auto program_name_text = with_file_digit("RATELOK#");
constexpr auto drop_file_text = with_file_digit("DORINFO#.DEF");
constexpr auto temp_file_text = with_file_digit("DORINFO#.TMP");
// Only the drop file is ever looked for; without it, the program was most
// likely started in the wrong folder. In words that hold in every shell, DOS's
// COMMAND.COM too.
constexpr auto wrong_folder_text = with_file_digit(
    "run it in the folder that holds DORINFO#.DEF: cd to that folder, then run RATELOK# 19200");
constexpr std::string_view program_name(program_name_text.data());
constexpr std::string_view drop_file_name(drop_file_text.data());
constexpr std::string_view temp_file_name(temp_file_text.data());
constexpr std::string_view wrong_folder(wrong_folder_text.data());

// "RATELOK1 1.0.0": the first line of the program's name and version, after
// the CR that begins it.
std::string_view version_line()
{
    std::string_view const text(version_text + 1);
    return text.substr(0, text.find('\r'));
}

constexpr int bright_red = 12;

[[noreturn]] void show_usage()
{
    runtime::console_colour(bright_red);
    runtime::console_line({""});
    runtime::console_line({"To run use command: RATELOK BAUD"});
    runtime::console_line({"BAUD = Locked Port Rate"});
    runtime::console_line({"Example:"});
    runtime::console_line({"RATELOK 19200"});
    runtime::console_line({""});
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
                      "the rate is too long for a door to read: the line would be longer than 77 bytes");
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
    runtime::start(program_name);
    // Asked as GNU tools and packagers ask: no file is touched.
    if (runtime::asks_for_version(argc, argv))
        runtime::show_version(version_line());
    auto drop_file = runtime::drop_file::open(drop_file_name, wrong_folder);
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
        if (temp_file.replace(drop_file))
            break;
        if (rewrites == most_rewrites)
            runtime::stop({"cannot rewrite ", drop_file.name()}, replaced_each_time);
    }
    runtime::end(runtime::rewritten);
}
