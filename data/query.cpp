/*
 * Runs a query on the connection found by name. Open prepares SQL.Text(), binds params_ as text
 * and fetches the first row; Next fetches the rows after it, and Close finalizes. Each of these
 * steps takes the connection's lock, and FetchLocked copies every column into fields_, so reading
 * a field needs no lock.
 */
#include "data/query.h"

#include <sqlite3.h>

#include <cstdlib>

#include "util/ascii.h"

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
  // Text is parsed only here: "12abc" reads as 12, and a text with no leading digits reads as 0.
  return static_cast<std::int32_t>(std::strtoll(value_.c_str(), nullptr, 10));
}

TFDQuery::~TFDQuery() {
  try {
    // Close can throw, and an exception leaving a destructor would terminate the program.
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
  auto statement = std::make_unique<Statement>(connection.handle(), SQL.Text());
  // A value whose name the statement lacks is skipped, because BindByName's false is ignored.
  for (const auto& [name, value] : params_) statement->BindByName(":" + name, value);
  const int columns = statement->ColumnCount();
  fields_.assign(columns, TField{});
  for (int i = 0; i < columns; ++i) fields_[i].name_ = statement->ColumnName(i);
  // statement_ is set only after preparing and binding have succeeded, so a throw before this
  // point leaves the query inactive.
  statement_ = std::move(statement);
  connection_ = &connection;
  FetchLocked();
}

void TFDQuery::Next() {
  if (!Active() || eof_) return;
  std::lock_guard guard(connection_->lock());
  FetchLocked();
}

// Copies the row into the fields so that reading them needs no lock.
void TFDQuery::FetchLocked() {
  // Set before stepping, so a Step that throws leaves the query at its end.
  eof_ = true;
  if (!statement_->Step()) return;
  eof_ = false;
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    TField& field = fields_[i];
    field.null_ = statement_->IsNull(i);
    if (field.null_) {
      field.value_.clear();
      field.integer_ = 0;
      continue;
    }
    // Texts are not parsed as numbers here: only a read as a number does.
    field.integer_type_ = statement_->IsInteger(i);
    field.integer_ = field.integer_type_ ? statement_->Int64(i) : 0;
    field.value_ = statement_->Text(i);
  }
}

void TFDQuery::Close() {
  if (!statement_) return;
  std::lock_guard guard(connection_->lock());
  statement_.reset();
  connection_ = nullptr;
  eof_ = true;
}

TField& TFDQuery::FieldByName(const std::string& name) {
  for (auto& field : fields_)
    if (field.name_ == name) return field;
  for (auto& field : fields_)
    if (util::EqualsIgnoringAsciiCase(field.name_, name)) return field;
  throw Error(Name + ": Field '" + name + "' not found");
}

}  // namespace data
