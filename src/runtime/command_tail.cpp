// The command tail, taken as the locked rate.
#include "runtime/platform.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

std::string command_tail(int argc, char** argv)
{
    std::string tail = system_command_tail(argc, argv);
    // A DOS command tail can hold no line break, and in the drop file one
    // would start a line of its own and move every line after it.
    if (tail.find_first_of("\r\n\x1a") != std::string::npos)
        throw error("cannot use the command line as the locked rate", "",
                    "it holds a line break or Ctrl-Z");
    return tail;
}

}  // namespace runtime
