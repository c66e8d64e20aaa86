// "/$/near?number=..&name=..": the near matches of two keywords as JSON,
// asked by the query page when its exact search found nothing.
#pragma once

#include <cstddef>
#include <string>

// Rows sent at most; the count is always the full one.
inline constexpr std::size_t kNearRowsSent = 500;
// Bytes of one keyword at most: a longer one is refused.
inline constexpr std::size_t kNearKeywordBytes = 1000;

// The answer's body: {"count": N, "rows": [[标准号, 标准名称, 文件名称], ...]},
// best first, from the current snapshot of the connection.
std::string NearAnswer(const std::string& connection_name, const std::string& number_keyword,
                       const std::string& name_keyword);

// Registers the route; once, when the program starts.
void RegisterNearMatches();
