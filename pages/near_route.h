// "/$/near?number=..&name=..": the near matches of two keywords as JSON,
// asked by the query page when its exact search found nothing.
#pragma once

#include <cstddef>

// Rows sent at most; the count is always the full one.
inline constexpr std::size_t kNearRowsSent = 500;
// Bytes of one keyword at most: a longer one is refused.
inline constexpr std::size_t kNearKeywordBytes = 1000;

// Registers the route; once, when the program starts.
void RegisterNearMatches();
