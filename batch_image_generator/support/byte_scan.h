#pragma once
// Finding the first byte of a small class in a text: sixteen bytes per step where SSE2 is
// available, eight (as one 64-bit word) elsewhere, then byte by byte. The scanners of CSV and
// JSON text, UTF-8 checks and the like share it.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tk {

// A class of bytes: those equal to one of the first `equal_count` values of `equal`, those
// below `below` (unsigned; at most 0x80, 0 for none), and, with `non_ascii`, those at or above
// 0x80.
struct ByteClass {
    std::array<char, 3> equal = {};
    int equal_count = 0;
    unsigned char below = 0;
    bool non_ascii = false;

    constexpr bool contains(unsigned char byte) const {
        for (int i = 0; i < equal_count; ++i) {
            if (byte == static_cast<unsigned char>(equal[static_cast<std::size_t>(i)])) {
                return true;
            }
        }
        return byte < below || (non_ascii && byte >= 0x80);
    }
};

// The first byte of [p, end) in `bytes`, or `end` when there is none. Inline so that a call
// with a constant class compiles to the few instructions that class needs.
inline const char* find_byte_of(const char* p, const char* end, const ByteClass& bytes) {
#if defined(__SSE2__)
    {
        __m128i equal[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (int i = 0; i < bytes.equal_count; ++i) {
            equal[i] = _mm_set1_epi8(bytes.equal[static_cast<std::size_t>(i)]);
        }
        // v < below  <=>  min(v, below - 1) == v  (unsigned), when below > 0.
        const __m128i below_max = _mm_set1_epi8(static_cast<char>(bytes.below - 1));
        for (; end - p >= 16; p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i flagged = _mm_setzero_si128();
            for (int i = 0; i < bytes.equal_count; ++i) {
                flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(v, equal[i]));
            }
            if (bytes.below > 0) {
                flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(_mm_min_epu8(v, below_max), v));
            }
            int mask = _mm_movemask_epi8(flagged);
            if (bytes.non_ascii) {
                mask |= _mm_movemask_epi8(v);
            }
            if (mask != 0) {
                return p + std::countr_zero(static_cast<unsigned>(mask));
            }
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
        // The high bit of each byte below `limit`; a borrow may also flag bytes above the
        // lowest flagged one, so only the lowest flag is exact, which is the one used.
        const auto bytes_below = [](std::uint64_t word, unsigned char limit) {
            return (word - ONES * limit) & ~word & HIGH_BITS;
        };
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            std::uint64_t flags = 0;
            for (int i = 0; i < bytes.equal_count; ++i) {
                const auto value =
                    static_cast<unsigned char>(bytes.equal[static_cast<std::size_t>(i)]);
                flags |= bytes_below(word ^ (ONES * value), 1);
            }
            if (bytes.below > 0) {
                flags |= bytes_below(word, bytes.below);
            }
            if (bytes.non_ascii) {
                flags |= word & HIGH_BITS;
            }
            if (flags != 0) {
                return p + std::countr_zero(flags) / 8;
            }
        }
    }
    while (p != end && !bytes.contains(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

}  // namespace tk
