// RATELOK1, RATELOK2: puts the locked port rate into the speed line of a
// door's drop file, DORINFO1.DEF or DORINFO2.DEF, before the door starts.
#include "locked_rate.hpp"
#include "runtime/runtime.hpp"
#include "speed_line.hpp"

#include <array>
#include <string_view>

namespace {

// The build's node digit: the only difference between RATELOK1 and RATELOK2.
constexpr char file_digit = '0' + RATELOK_FILE_DIGIT;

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
class into : public speed_line_rewriter::output {
public:
    explicit into(runtime::output_file& file) : file_(file) {}
    void write(std::string_view bytes) override { file_.write(bytes); }

private:
    runtime::output_file& file_;
};

}  // namespace

int main(int argc, char** argv)
{
    runtime::start(program_name);
    auto drop_file = runtime::open_input(drop_file_name, wrong_folder);
    // The temporary file is made before the rate is looked at, as DOS batch
    // files that call the program have always seen it: after the usage
    // screen an empty one remains, and a folder where it cannot be made
    // stops the run whatever the rate.
    auto temp_file = runtime::create_output(temp_file_name, drop_file);
    auto const locked_rate = runtime::command_tail(argc, argv);
    if (holds_line_break(locked_rate))
        runtime::stop("cannot use the command line as the locked rate", "",
                      "it holds a line break or Ctrl-Z");
    if (is_zero(locked_rate))
        show_usage();

    speed_line_rewriter rewriter(locked_rate);
    into rewritten(temp_file);
    for (auto block = drop_file.read(); !block.empty(); block = drop_file.read())
        rewriter.feed(block, rewritten);
    if (!rewriter.finish(rewritten))
        runtime::stop("cannot rewrite the speed line of", drop_file.name(),
                      "the file ends before its fifth line");

    temp_file.replace(drop_file);
    runtime::end(runtime::rewritten);
}
