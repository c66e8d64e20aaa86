// A prepared statement that finalizes itself on every path out. Failures
// throw data::Error with the engine's own words. Whoever shares the handle
// with other threads holds its lock for the statement's whole life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace data {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, as the engine counts; texts are copied.
  void Bind(int index, std::string_view text);
  void BindNullable(int index, const std::optional<std::string>& text);
  // Not copied: the text must outlive the run (bulk writes save a copy per
  // value); ClearBindings before it goes if the statement is kept.
  void BindKept(int index, std::string_view text);
  void ClearBindings();
  void BindNull(int index);
  // Typed, so that a key keeps its type: an integer bound as text would miss a column without affinity.
  void BindInt64(int index, std::int64_t value);
  void BindDouble(int index, double value);
  void BindBlob(int index, std::string_view bytes);
  // By name with its prefix (":a"); false when the statement has no such parameter.
  bool BindByName(const std::string& name, std::string_view text);

  // True on a row, false once done; throws on an engine error.
  bool Step();
  // Runs to the end, rows (RETURNING) ignored; returns the rows changed.
  int Execute();
  // Rewinds for another run; bindings stay.
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool IsNull(int column) const;
  bool IsInteger(int column) const;
  std::int64_t Int64(int column) const;
  // The column as text; NULL reads as empty.
  std::string Text(int column) const;
  // The same without a copy, valid until the next Step or Reset.
  std::string_view TextView(int column) const;
  std::optional<std::string> NullableText(int column) const;
  // Valid until the next Step; sqlite3_value_dup keeps it longer.
  sqlite3_value* Value(int column) const;

  sqlite3* database() const { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace data
