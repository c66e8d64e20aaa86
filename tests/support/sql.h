// SQL straight on a database file or handle, past the code under test: to
// set a database up and to read back what really reached the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

using Row = std::vector<std::optional<std::string>>;  // nullopt for NULL

// Fails the test with the engine's words.
inline void ExecOn(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// On a connection of its own, closed again before it returns.
inline void ExecSql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ExecOn(db, sql);
  sqlite3_close(db);
}

// nullopt when the statement does not prepare, e.g. once its table is gone.
inline std::optional<std::vector<Row>> TrySelectOn(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::nullopt;
  }
  std::vector<Row> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

inline std::optional<std::vector<Row>> TrySelect(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  auto rows = TrySelectOn(db, sql);
  sqlite3_close(db);
  return rows;
}

// A row's cells joined by '|', NULL written as `null`.
inline std::string Joined(const Row& row, const std::string& null) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += '|';
    out += row[i] ? *row[i] : null;
  }
  return out;
}

}  // namespace support
