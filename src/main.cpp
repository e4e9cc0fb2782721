// RATELOK1, RATELOK2: puts the locked port rate into the speed line of a
// door's drop file, DORINFO1.DEF or DORINFO2.DEF, before the door starts.
#include "runtime/runtime.hpp"
#include "speed_line.hpp"

#include <array>
#include <new>
#include <string>
#include <string_view>

namespace {

// The build's node digit: the only difference between RATELOK1 and RATELOK2.
constexpr char file_digit = '0' + RATELOK_FILE_DIGIT;

// Fixed at build time, so that an error stop can name them without memory.
template <std::size_t size>
constexpr std::array<char, size> with_file_digit(char const (&pattern)[size])
{
    std::array<char, size> name{};
    for (std::size_t i = 0; i < size; ++i)
        name[i] = pattern[i] == '#' ? file_digit : pattern[i];
    return name;
}

constexpr auto program_name_text = with_file_digit("RATELOK#");
constexpr auto door_file_text = with_file_digit("DORINFO#.DEF");
constexpr auto temp_file_text = with_file_digit("DORINFO#.TMP");
constexpr std::string_view program_name(program_name_text.data());
constexpr std::string_view door_file_name(door_file_text.data());
constexpr std::string_view temp_file_name(temp_file_text.data());

enum exit_status { exit_rewritten = 0, exit_error = 1, exit_usage = 2 };

constexpr int bright_red = 12;

void show_usage()
{
    runtime::console_colour(bright_red);
    runtime::console_line({""});
    runtime::console_line({"To run use command: RATELOK BAUD"});
    runtime::console_line({"BAUD = Locked Port Rate"});
    runtime::console_line({"Example:"});
    runtime::console_line({"RATELOK 19200"});
    runtime::console_line({""});
    runtime::console_reset();
}

int run(int argc, char** argv)
{
    auto door_file = runtime::open_input(door_file_name);
    auto temp_file = runtime::create_output(temp_file_name, door_file);
    auto const locked_rate = runtime::command_tail(argc, argv);
    if (runtime::numeric_value(locked_rate) == 0) {
        show_usage();
        return exit_usage;
    }

    speed_line_rewriter rewriter(locked_rate);
    std::string rewritten;
    for (auto block = door_file.read(); !block.empty(); block = door_file.read()) {
        rewriter.feed(block, rewritten);
        temp_file.write(rewritten);
        rewritten.clear();
    }
    if (!rewriter.finish(rewritten))
        throw runtime::error("cannot rewrite the speed line of", door_file.name(),
                             "the file ends before its fifth line");
    temp_file.write(rewritten);

    door_file.close();
    temp_file.replace(door_file.name());
    return exit_rewritten;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (runtime::missing_file const& failure) {
        // Only the drop file is ever opened for reading; without it, the
        // program was most likely started in the wrong folder.
        runtime::console_line({program_name, ": ", failure.what()});
        runtime::console_line({program_name, ": run it in the folder that holds ", door_file_name,
                               ", as in: cd DOORDIR && ", program_name, " 19200"});
    } catch (runtime::error const& failure) {
        runtime::console_line({program_name, ": ", failure.what()});
    } catch (std::bad_alloc const&) {
        runtime::console_line({program_name, ": out of memory"});
    }
    return exit_error;
}
