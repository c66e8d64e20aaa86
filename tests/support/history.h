// A record's history as short lines a test can compare.
#pragma once

#include <string>
#include <vector>

#include "records/store.h"

namespace support {

// "action user field:before>after ..." per line, oldest first; "~" for nothing.
inline std::vector<std::string> HistoryLines(const std::string& connection, const std::string& number) {
  std::vector<std::string> out;
  const auto lines = records::WithDatabase(
      connection, [&](sqlite3* db) { return records::ReadHistory(db, number, "", std::nullopt); });
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = it->action + " " + it->user;
    for (const auto& c : it->changes) line += " " + c.field + ":" + c.before.value_or("~") + ">" + c.after.value_or("~");
    out.push_back(line);
  }
  return out;
}

}  // namespace support
