// A database file opened on its own engine handle, for programs and
// commands that work on a file directly rather than through the shared
// connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "data/error.h"

struct sqlite3;

namespace data {

// Runs statements without rows; throws data::Error with the engine's words.
void ExecOn(sqlite3* db, const char* sql);

class Database {
 public:
  enum OpenMode { kExisting, kCreate };

  // Throws data::Error with the engine's words.
  explicit Database(const std::string& path, OpenMode mode = kExisting);
  // Statements still open (of datasets outliving the handle) defer the real close until finalized.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  void Exec(const char* sql) { ExecOn(db_, sql); }

  // One-argument SQL functions over text (NULL reads as empty). An exception
  // becomes the calling statement's error, with its words.
  using TextFunction = std::function<std::string(std::string_view)>;
  using Predicate = std::function<bool(std::string_view)>;
  void DefineFunction(const char* name, TextFunction function);
  // Deterministic, so the engine may evaluate it once per value.
  void DefinePredicate(const char* name, Predicate predicate);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace data
