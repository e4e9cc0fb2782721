// XXH3's update once more, compiled for AVX2, which hashes a long drop file
// in some 60% of the time SSE2 takes; content_hash.cpp uses it where the
// processor has it. XXH3 gives the same hash whichever code computes it.
// Only xxHash's header is compiled here: its functions are all local to
// this file, so that no AVX2 code is shared with the rest of the program.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>

namespace runtime {

void add_with_avx2(void* state, void const* bytes, std::size_t size)
{
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state), bytes, size);
}

}  // namespace runtime
