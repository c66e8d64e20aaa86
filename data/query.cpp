#include "data/query.h"

#include <sqlite3.h>

#include <cstdlib>

namespace data {

std::string TStrings::Text() const {
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

std::int32_t TField::AsInteger() const {
  if (null_) return 0;
  if (integer_type_) return static_cast<std::int32_t>(integer_);
  return static_cast<std::int32_t>(std::strtoll(value_.c_str(), nullptr, 10));
}

TFDQuery::~TFDQuery() {
  try {
    Close();
  } catch (...) {
  }
}

void TFDQuery::SetParam(const std::string& name, std::string value) {
  params_[name] = std::move(value);
}

void TFDQuery::Open() {
  if (Active()) return;
  TFDConnection& connection = FindConnection(ConnectionName);
  std::lock_guard guard(connection.lock());
  connection.EnsureConnectedLocked();
  sqlite3* db = connection.handle();
  const std::string text = SQL.Text();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()),
                         &stmt, nullptr) != SQLITE_OK)
    ThrowEngineError(db);
  for (const auto& [name, value] : params_) {
    int index = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
    if (index == 0) continue;
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  stmt_ = stmt;
  connection_ = &connection;
  const int columns = sqlite3_column_count(stmt);
  fields_.assign(columns, TField{});
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    fields_[i].name_ = name ? name : "";
  }
  FetchLocked(connection);
}

void TFDQuery::Next() {
  if (!Active() || eof_) return;
  std::lock_guard guard(connection_->lock());
  FetchLocked(*connection_);
}

// Copies the row into the fields so that reading them needs no lock.
void TFDQuery::FetchLocked(TFDConnection& connection) {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    eof_ = true;
    return;
  }
  if (rc != SQLITE_ROW) {
    eof_ = true;
    ThrowEngineError(connection.handle());
  }
  eof_ = false;
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    TField& field = fields_[i];
    const int type = sqlite3_column_type(stmt_, i);
    field.null_ = type == SQLITE_NULL;
    if (field.null_) {
      field.value_.clear();
      field.integer_ = 0;
      continue;
    }
    // Texts are not parsed as numbers here: only a read as a number does.
    field.integer_type_ = type == SQLITE_INTEGER;
    field.integer_ = field.integer_type_ ? sqlite3_column_int64(stmt_, i) : 0;
    const auto* text =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    field.value_.assign(text ? text : "",
                        static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
}

void TFDQuery::Close() {
  if (!stmt_) return;
  std::lock_guard guard(connection_->lock());
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  connection_ = nullptr;
  eof_ = true;
}

TField& TFDQuery::FieldByName(const std::string& name) {
  for (auto& field : fields_)
    if (field.name_ == name) return field;
  for (auto& field : fields_)
    if (field.name_.size() == name.size() &&
        sqlite3_stricmp(field.name_.c_str(), name.c_str()) == 0)
      return field;
  throw Error(Name + ": Field '" + name + "' not found");
}

}  // namespace data
