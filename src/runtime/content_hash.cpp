// The content hash: XXH3 from the xxHash library's header (Debian:
// libxxhash-dev), compiled in, so that the programs link no library for it.
#include "runtime/content_hash.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace runtime {

namespace {

static_assert(sizeof(XXH3_state_t) <= 576 && alignof(XXH3_state_t) <= 64, "content_hash holds XXH3's state");

}  // namespace

#if defined(RATELOK_HASH_AVX2)
void add_with_avx2(void* state, void const* bytes, std::size_t size);
#endif

void content_hash::start() { XXH3_64bits_reset(reinterpret_cast<XXH3_state_t*>(state_)); }

void content_hash::add(std::string_view bytes)
{
#if defined(RATELOK_HASH_AVX2)
    // What the processor has is known before main.
    if (__builtin_cpu_supports("avx2")) {
        add_with_avx2(state_, bytes.data(), bytes.size());
        return;
    }
#endif
    XXH3_64bits_update(reinterpret_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
}

std::uint64_t content_hash::value() const
{
    return XXH3_64bits_digest(reinterpret_cast<XXH3_state_t const*>(state_));
}

}  // namespace runtime
