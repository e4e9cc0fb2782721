// The errors run-time operations throw when they fail.
#include "runtime/runtime.hpp"

namespace runtime {

namespace {

std::string describe(std::string_view action, std::string_view name, std::string_view reason)
{
    std::string text(action);
    // An empty name leaves out its space too: "cannot read" with the reason "disk full" gives
    // "cannot read: disk full".
    if (!name.empty())
        text.append(" ").append(name);
    return text.append(": ").append(reason);
}

}  // namespace

// std::runtime_error keeps its own copy of the joined text, so the three views need to last only
// for this call.
error::error(std::string_view action, std::string_view name, std::string_view reason)
    : std::runtime_error(describe(action, name, reason))
{
}

missing_file::missing_file(std::string_view name, std::string_view reason)
    : error("cannot open", name, reason)
{
}

}  // namespace runtime
