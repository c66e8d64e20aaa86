/*
 * Wraps an engine handle opened on a file path and registers one-argument SQL functions on it.
 * DefineFunction and DefinePredicate give the engine a heap copy of the callable as user data. The
 * trampolines CallTextFunction and CallPredicate recover that copy on each call, read the first
 * argument through TextArgument, and turn a thrown std::exception into the statement's error. The
 * engine deletes the copy through DeleteFunction.
 */
#include "data/database.h"

#include <sqlite3.h>

#include <exception>

namespace data {
namespace {

std::string_view TextArgument(sqlite3_value* value) {
  // Text is read before its byte count so that the count is that of the converted text; a NULL
  // gives a null pointer and 0 bytes, hence an empty view.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

template <typename Function>
void DeleteFunction(void* function) {
  delete static_cast<Function*>(function);
}

void CallTextFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto& function = *static_cast<Database::TextFunction*>(sqlite3_user_data(context));
  try {
    const std::string result = function(TextArgument(argv[0]));
    // SQLITE_TRANSIENT makes the engine copy the result, since the local string is destroyed when
    // this returns.
    sqlite3_result_text(context, result.data(), static_cast<int>(result.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

void CallPredicate(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto& predicate = *static_cast<Database::Predicate*>(sqlite3_user_data(context));
  try {
    sqlite3_result_int(context, predicate(TextArgument(argv[0])) ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

}  // namespace

void ThrowEngineError(sqlite3* db) { throw Error(sqlite3_errmsg(db)); }

void ExecOn(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw Error(text);
  }
}

// NOMUTEX: a handle is used by one thread at a time, under its owner's lock.
Database::Database(const std::string& path, OpenMode mode) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (mode == kCreate ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the message and must be closed; without
    // one, only the code's generic text is left.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw Error(message);
  }
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::DefineFunction(const char* name, TextFunction function) {
  // The engine owns it from here, and frees it itself if the call fails.
  auto* owned = new TextFunction(std::move(function));
  if (sqlite3_create_function_v2(db_, name, 1, SQLITE_UTF8, owned, CallTextFunction, nullptr, nullptr,
                                 DeleteFunction<TextFunction>) != SQLITE_OK)
    ThrowEngineError(db_);
}

void Database::DefinePredicate(const char* name, Predicate predicate) {
  auto* owned = new Predicate(std::move(predicate));
  if (sqlite3_create_function_v2(db_, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, owned, CallPredicate, nullptr,
                                 nullptr, DeleteFunction<Predicate>) != SQLITE_OK)
    ThrowEngineError(db_);
}

}  // namespace data
