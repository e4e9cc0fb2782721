// The part of the run-time layer that is the same on every system: the start
// of a run, the error stop, and the texts that every system's part uses.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

#include <exception>
#include <new>

namespace runtime {

namespace {

std::string_view program = "RATELOK";

static_assert(most_milliseconds_waiting == 10'000, "the waiting text says 10 seconds");
constexpr std::string_view waited_too_long = "another run has been rewriting it for 10 seconds";

// One line: the program's name, then the parts.
void program_line(std::initializer_list<std::string_view> first,
                  std::initializer_list<std::string_view> then = {})
{
    constexpr std::size_t most_parts = 16;
    std::string_view parts[most_parts];
    std::size_t count = 0;
    parts[count++] = program;
    parts[count++] = ": ";
    for (auto const list : {first, then})
        for (std::string_view part : list)
            if (count < most_parts)
                parts[count++] = part;
    console_parts(parts, count);
}

}  // namespace

void start(std::string_view program_name)
{
    program = program_name;
    prepare_process();
}

void stop(std::initializer_list<std::string_view> action, std::string_view reason,
          std::initializer_list<std::string_view> advice)
{
    // A temporary file left behind would fill a full disk further and give
    // the next run a stale file to clear away.
    discard_pending_output();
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

void set_handlers()
{
    std::set_new_handler([] { stop({"out of memory"}, ""); });
    std::set_terminate([] { stop_on_unexpected_error(); });
}

void stop_after_waiting(std::string_view drop_file_name)
{
    stop({"cannot lock ", drop_file_name}, waited_too_long);
}

void stop_on_hard_link(std::string_view drop_file_name)
{
    stop({"cannot rewrite ", drop_file_name},
         "it has another name (a hard link), which would keep the old content; "
         "make that name a symbolic link to it instead");
}

void stop_on_unexpected_error() { stop({"cannot go on"}, "an unexpected error"); }

void report_stopped_by(std::string_view what)
{
    program_line({"stopped by ", what, " before the drop file was rewritten"});
}

void console_line(std::initializer_list<std::string_view> parts)
{
    console_parts(parts.begin(), parts.size());
}

}  // namespace runtime
