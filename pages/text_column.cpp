/*
 * Finds a byte string in a block of text, with SSE2 when built for it, and intersects two sorted
 * lists of row numbers by galloping through the longer one.
 */
#include "pages/text_column.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

const char* FindBytes(const char* text, std::size_t size, std::string_view needle) {
  const std::size_t m = needle.size();
#ifdef __SSE2__
  if (m >= 3 && size >= m) {
    const __m128i second = _mm_set1_epi8(needle[1]), last = _mm_set1_epi8(needle[m - 1]);
    std::size_t i = 0;
    // Bit j of mask marks position i+j, where needle[1] and the last byte both match; memmem
    // searches the positions from i on that no full 16-byte load reaches.
    for (; i + m - 1 + 16 <= size; i += 16) {
      const auto* at = reinterpret_cast<const __m128i*>(text + i + 1);
      const auto* end = reinterpret_cast<const __m128i*>(text + i + m - 1);
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
          _mm_cmpeq_epi8(_mm_loadu_si128(at), second), _mm_cmpeq_epi8(_mm_loadu_si128(end), last))));
      for (; mask != 0; mask &= mask - 1) {
        const char* place = text + i + __builtin_ctz(mask);
        if (std::memcmp(place, needle.data(), m) == 0) return place;
      }
    }
    return static_cast<const char*>(memmem(text + i, size - i, needle.data(), m));
  }
#endif
  return static_cast<const char*>(memmem(text, size, needle.data(), m));
}

std::vector<std::uint32_t> IntersectRows(std::span<const std::uint32_t> few, std::span<const std::uint32_t> many) {
  std::vector<std::uint32_t> out;
  auto from = many.begin();
  const auto end = many.end();
  for (std::uint32_t row : few) {
    std::ptrdiff_t step = 1;
    while (step < end - from && from[step] < row) step *= 2;
    // Example: many 1,3,5,7,9 and row 8: step grows 1, 2, 4 until 9 is met, then lower_bound over
    // indices 2 to 4 stops at 9.
    from = std::lower_bound(from + step / 2, from + std::min(step + 1, end - from), row);
    if (from == end) break;
    if (*from == row) out.push_back(row);
  }
  return out;
}
