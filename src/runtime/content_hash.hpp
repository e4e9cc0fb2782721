// The hash of a file's content that a run compares where a look at the file
// cannot tell whether it changed: XXH3, which runs at memory speed. DOS,
// where nothing changes a file under a run, never hashes.
#pragma once

#include <cstdint>
#include <string_view>

namespace runtime {

class content_hash {
public:
    // Starts again on no bytes.
    void start();
    void add(std::string_view bytes);
    // The hash of what was added since start().
    std::uint64_t value() const;

private:
    // The hash's state in place, without xxHash's header: it needs no
    // memory. (DOS keeps none: its few bytes of stack are not for it.)
#if !defined(RATELOK_DOS)
    alignas(64) unsigned char state_[576];
#endif
};

}  // namespace runtime
