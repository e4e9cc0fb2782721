// The content hash: XXH3 from the xxHash library's header (Debian:
// libxxhash-dev), compiled in, so that the programs link no library for it.
#include "runtime/content_hash.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(RATELOK_HASH_AVX2) && defined(__GLIBC__)
#include <sys/platform/x86.h>
#endif

namespace runtime {

namespace {

static_assert(sizeof(XXH3_state_t) <= 576 && alignof(XXH3_state_t) <= 64, "content_hash holds XXH3's state");

}  // namespace

#if defined(RATELOK_HASH_AVX2)
void add_with_avx2(void* state, void const* bytes, std::size_t size);

namespace {

// What the C library learned of the processor as the program started: the
// compiler's own test (__builtin_cpu_supports) would ask the processor again
// at every start, and a virtual machine answers each such question slowly.
bool has_avx2()
{
#if defined(__GLIBC__)
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2");
#endif
}

}  // namespace
#endif

void content_hash::start() { XXH3_64bits_reset(reinterpret_cast<XXH3_state_t*>(state_)); }

void content_hash::add(std::string_view bytes)
{
#if defined(RATELOK_HASH_AVX2)
    if (has_avx2()) {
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
