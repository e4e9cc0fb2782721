// The content hash is XXH3 whichever code the processor runs (on x86-64,
// SSE2 or AVX2) and however a file's bytes arrive: the run compares the hash
// of what it read, block by block, with that of what a swap took out, read
// again. The reference is xxHash's portable code, with no vector unit.
#include "runtime/content_hash.hpp"

#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_SCALAR
#include <xxhash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

TEST(content_hash, is_xxh3_of_the_bytes_added_in_any_pieces)
{
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at)
        bytes[at] = static_cast<char>((at * 2654435761u) >> 13);
    // Below, at and past XXH3's own thresholds (240 bytes, its 1 KiB stripes
    // block), and far past them.
    for (std::size_t const size : {std::size_t{0}, std::size_t{1}, std::size_t{240}, std::size_t{241},
                                   std::size_t{1024}, std::size_t{64 * 1024 + 3}, bytes.size()}) {
        std::string_view const whole(bytes.data(), size);
        for (std::size_t const piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, std::size_t{512 * 1024}}) {
            if (piece == 1 && size > 64 * 1024)
                continue;
            runtime::content_hash hash;
            hash.start();
            for (std::size_t at = 0; at < size; at += piece)
                hash.add(whole.substr(at, std::min(piece, size - at)));
            EXPECT_EQ(hash.value(), XXH3_64bits(whole.data(), whole.size())) << size << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
