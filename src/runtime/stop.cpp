// The start of a run and the error stop, the same on every system.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

namespace {

std::string_view program = "RATELOK";

}  // namespace

void start(std::string_view program_name)
{
    program = program_name;
    prepare_process();
}

void stop(std::string_view action, std::string_view name, std::string_view reason,
          std::string_view advice)
{
    // A temporary file left behind would fill a full disk further and give
    // the next run a stale file to clear away.
    discard_pending_output();
    console_line({program, ": ", action, name.empty() ? "" : " ", name, reason.empty() ? "" : ": ",
                  reason});
    if (!advice.empty())
        console_line({program, ": ", advice});
    end(failed);
}

}  // namespace runtime
