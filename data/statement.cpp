/*
 * Thin wrapper over one prepared engine statement. The constructor compiles and the destructor
 * finalizes. Each bind checks the engine's result and throws with the handle's message, and the
 * readers act on the row produced by the last Step.
 */
#include "data/statement.h"

#include <sqlite3.h>

namespace data {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed, so sql need not end in NUL; only the first statement in it is compiled,
  // since the tail is not asked for.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    ThrowEngineError(db);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes the engine copy the bytes before this returns, so the caller's text may
  // be freed at once; BindKept uses SQLITE_STATIC and copies nothing.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    ThrowEngineError(db_);
}

void Statement::BindNullable(int index, const std::optional<std::string>& text) {
  if (text)
    Bind(index, *text);
  else
    BindNull(index);
}

void Statement::BindKept(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK)
    ThrowEngineError(db_);
}

void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

void Statement::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) ThrowEngineError(db_);
}

void Statement::BindInt64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) ThrowEngineError(db_);
}

void Statement::BindDouble(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) ThrowEngineError(db_);
}

void Statement::BindBlob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    ThrowEngineError(db_);
}

bool Statement::BindByName(const std::string& name, std::string_view text) {
  const int index = sqlite3_bind_parameter_index(stmt_, name.c_str());
  // 0 is the engine's index for a name the statement does not have.
  if (index == 0) return false;
  Bind(index, text);
  return true;
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) ThrowEngineError(db_);
  return false;
}

int Statement::Execute() {
  while (Step()) {
  }
  // The count is the handle's, for its most recently completed INSERT, UPDATE or DELETE.
  return sqlite3_changes(db_);
}

void Statement::Reset() { sqlite3_reset(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

// The type is the value's own, read before any conversion that a text or integer read might make.
bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Statement::IsInteger(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }

std::int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const { return std::string(TextView(column)); }

std::string_view Statement::TextView(int column) const {
  // Text is taken before the byte count so that the count matches the text form; a NULL yields a
  // null pointer and so an empty view.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::NullableText(int column) const {
  // Unlike Text, this keeps NULL apart from an empty text.
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

sqlite3_value* Statement::Value(int column) const { return sqlite3_column_value(stmt_, column); }

}  // namespace data
