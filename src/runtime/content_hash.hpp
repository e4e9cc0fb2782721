// The hash of a drop file's content that a run compares where a look at the
// file cannot tell whether it changed: XXH3, which runs at memory speed.
// One hash at a time; DOS, where nothing changes a file under a run, never
// hashes.
#pragma once

#include <cstdint>
#include <string_view>

namespace runtime::content_hash {

void start();
void add(std::string_view bytes);
// The hash of what was added since start().
std::uint64_t value();

}  // namespace runtime::content_hash
