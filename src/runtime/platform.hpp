// What each system's file in this folder provides to the portable parts of
// the run-time layer.
#pragma once

#include <cstddef>
#include <string>

namespace runtime {

// How much of a file one read takes in.
constexpr std::size_t block_size = 64 * 1024;

// The command tail exactly as the system hands it over.
std::string system_command_tail(int argc, char** argv);

}  // namespace runtime
