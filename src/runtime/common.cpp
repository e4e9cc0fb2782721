// The part of the run-time layer that is the same on every system besides
// the files: the start and end of a run, the error stop, the report of a stop
// signal, and the console's lines.
#include "runtime/runtime.hpp"
#include "runtime/system.hpp"

#include <algorithm>
#include <exception>
#include <new>

namespace runtime {

namespace {

std::string_view program = "RATELOK";

// A name that others chose (a link's target, a name found in a folder, a
// process's name) may hold any byte but NUL. Each byte that is no printable
// ASCII character is shown as `ls -b` shows it (\n, \033, \302, and \\ for
// the backslash itself), so that no name can make a second line in a
// terminal or a log, nor reach the sysop's terminal as an escape sequence.
// The program's own texts hold none of those bytes, and stand as they are.
class plain_text {
public:
    std::string_view operator()(std::string_view text)
    {
        if (std::ranges::all_of(text, [](char c) { return c >= ' ' && c <= '~' && c != '\\'; }))
            return text;
        std::size_t const start = used_;
        for (char const c : text) {
            auto const byte = static_cast<unsigned char>(c);
            constexpr std::string_view letters = "abtnvfr";
            if (byte >= ' ' && byte <= '~' && byte != '\\') {
                add({&c, 1});
            } else if (byte == '\\') {
                add("\\\\");
            } else if (byte >= '\a' && byte <= '\r') {
                char const escape[] = {'\\', letters[byte - '\a']};
                add({escape, 2});
            } else {
                char const escape[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                       static_cast<char>('0' + (byte >> 3 & 7)), static_cast<char>('0' + (byte & 7))};
                add({escape, 4});
            }
        }
        return {shown_ + start, used_ - start};
    }

private:
    // What does not fit is left out: a line is never longer than this.
    void add(std::string_view bytes)
    {
        if (bytes.size() <= sizeof shown_ - used_) {
            std::copy(bytes.begin(), bytes.end(), shown_ + used_);
            used_ += bytes.size();
        }
    }

    // One line's worth, for one line at a time: a stop signal's line, the
    // only one that can come while another is made, ends the run before
    // that one is written.
    static inline char shown_[16 * 1024];
    std::size_t used_ = 0;
};

// One line: the program's name, then the parts.
void program_line(std::initializer_list<std::string_view> first,
                  std::initializer_list<std::string_view> then = {})
{
    // For one line at a time, as plain_text's buffer is: a static array is
    // never made empty first, which costs the DOS program bytes.
    constexpr std::size_t most_parts = 16;
    static std::string_view parts[most_parts];
    std::size_t count = 0;
    parts[count++] = program;
    parts[count++] = ": ";
    [[maybe_unused]] plain_text plain;
    for (auto const list : {first, then}) {
        for (std::string_view part : list) {
            if constexpr (system::can.shows_names_of_others)
                part = plain(part);
            if (count < most_parts)
                parts[count++] = part;
        }
    }
    system::console_parts(parts, count);
}

// What a system's stop handler calls as a stop signal ends the run: the
// temporary file this run has not yet put in place goes, and the line says
// what stopped the run. The handler then ends it as the system ends a
// program stopped so.
void stopped_by(std::string_view what)
{
    system::hold_stops();
    temp_file::discard_pending();
    program_line({"stopped by ", what, " before the drop file was rewritten"});
}

[[noreturn]] void stop_on_unexpected_error() { stop({"cannot go on"}, "an unexpected error"); }

}  // namespace

void start(std::string_view program_name)
{
    program = program_name;
    if (std::string_view const why = system::prepare(stopped_by); !why.empty())
        stop({"cannot run"}, why);
#if !defined(RATELOK_DOS)
    // The C++ library's own ends go through the error stop too.
    std::set_new_handler([] { stop({"out of memory"}, ""); });
    std::set_terminate([] { stop_on_unexpected_error(); });
#endif
}

void end(exit_status status) { system::end(status); }

asked what_is_asked([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
    if constexpr (system::can.answers_options) {
        std::string_view const tail = system::command_tail(argc, argv);
        if (tail == "--help")
            return asked::help;
        if (tail == "--version")
            return asked::version;
    }
    return asked::rewrite;
}

void answer([[maybe_unused]] std::initializer_list<std::initializer_list<std::string_view>> lines)
{
    if constexpr (system::can.answers_options) {
        for (auto const& line : lines)
            system::output_parts(line.begin(), line.size());
    }
    end(answered);
}

void stop(std::initializer_list<std::string_view> action, std::string_view reason,
          std::initializer_list<std::string_view> advice)
{
    // A temporary file left behind would fill a full disk further and give
    // the next run a stale file to clear away. No stop signal may remove it
    // a second time meanwhile.
    system::hold_stops();
    temp_file::discard_pending();
    if (reason.empty())
        program_line(action);
    else
        program_line(action, {": ", reason});
    if (advice.size() != 0)
        program_line(advice);
    end(failed);
}

void warn(std::initializer_list<std::string_view> action, std::string_view reason)
{
    program_line(action, {": ", reason});
}

std::string_view command_tail(int argc, char** argv) { return system::command_tail(argc, argv); }

std::string_view called_name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
    if constexpr (system::can.knows_its_name)
        return system::called_name(argc, argv);
    else
        return {};
}

void console_colour(int colour) { system::console_colour(colour); }

void console_line(std::initializer_list<std::string_view> parts)
{
    system::console_parts(parts.begin(), parts.size());
}

void console_reset() { system::console_reset(); }

}  // namespace runtime

#if defined(RATELOK_DOS)
// The DOS programs link no C++ library: where it would end the run on a
// fault in the program itself, as on a call of a pure virtual function or
// std::string_view's substr past the end, the error stop does.
extern "C" void __cxa_pure_virtual() { runtime::stop_on_unexpected_error(); }

namespace std {
void __throw_out_of_range_fmt(char const*, ...) { runtime::stop_on_unexpected_error(); }
}  // namespace std
#endif
