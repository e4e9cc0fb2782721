// The content hash: XXH3 from the xxHash library's header (Debian:
// libxxhash-dev), compiled in, so that the programs link no library for it.
#include "runtime/content_hash.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace runtime::content_hash {

namespace {

// Kept in place, not allocated: a run needs no memory to hash.
XXH3_state_t state;

}  // namespace

void start() { XXH3_64bits_reset(&state); }

void add(std::string_view bytes) { XXH3_64bits_update(&state, bytes.data(), bytes.size()); }

std::uint64_t value() { return XXH3_64bits_digest(&state); }

}  // namespace runtime::content_hash
