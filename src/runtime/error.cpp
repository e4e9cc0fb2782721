// The error every run-time operation throws when it fails.
#include "runtime/runtime.hpp"

namespace runtime {

namespace {

std::string describe(std::string_view action, std::string_view name, std::string_view reason)
{
    std::string text(action);
    if (!name.empty())
        text.append(" ").append(name);
    return text.append(": ").append(reason);
}

}  // namespace

error::error(std::string_view action, std::string_view name, std::string_view reason,
             std::error_code code)
    : std::runtime_error(describe(action, name, reason)), name_(name), code_(code)
{
}

}  // namespace runtime
