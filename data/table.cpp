#include "data/table.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "data/statement.h"
#include "util/ascii.h"

namespace data {
namespace {

std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A key keeps its values' types: an integer key bound as text would miss a
// column that has no affinity.
std::vector<std::shared_ptr<sqlite3_value>> ColumnKey(const Statement& statement, int count) {
  std::vector<std::shared_ptr<sqlite3_value>> key;
  for (int i = 0; i < count; ++i) {
    sqlite3_value* copy = sqlite3_value_dup(statement.Value(i));
    if (!copy) throw std::bad_alloc();
    key.emplace_back(copy, sqlite3_value_free);
  }
  return key;
}

// Binds a key from parameter index on; returns the next index.
int BindKey(Statement& statement, const std::vector<std::shared_ptr<sqlite3_value>>& key, int index = 1) {
  for (const auto& k : key) statement.BindValue(index++, k.get());
  return index;
}

bool SameValue(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: return sqlite3_value_double(a) == sqlite3_value_double(b);
    default: {
      const void* pa = sqlite3_value_blob(a);
      const void* pb = sqlite3_value_blob(b);
      const int n = sqlite3_value_bytes(a);
      return n == sqlite3_value_bytes(b) && (n == 0 || std::memcmp(pa, pb, static_cast<std::size_t>(n)) == 0);
    }
  }
}

bool SameKey(const std::vector<std::shared_ptr<sqlite3_value>>& a,
             const std::vector<std::shared_ptr<sqlite3_value>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameValue(a[i].get(), b[i].get())) return false;
  return true;
}

// The texts of a change that met a row no longer as this table read it.
const char* const kUpdateConflict = "Update command updated 0 instead of 1 record";
const char* const kDeleteConflict = "Delete command deleted 0 instead of 1 record";

}  // namespace

// ---- fields ---------------------------------------------------------------

std::string TTableField::AsString() const {
  const TFDTable& t = *table_;
  if (t.current_ < 0) return {};
  const auto& value = t.records_[t.current_].values[index_];
  return value ? *value : std::string{};
}

std::int32_t TTableField::AsInteger() const {
  const TFDTable& t = *table_;
  if (t.current_ < 0) return 0;
  const auto& value = t.records_[t.current_].values[index_];
  if (!value || value->empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(value->c_str(), &end, 10);
  if (end == value->c_str() || *end != '\0' || errno == ERANGE)
    throw Error("'" + *value + "' is not a valid integer value");
  return static_cast<std::int32_t>(n);
}

bool TTableField::IsNull() const {
  const TFDTable& t = *table_;
  return t.current_ < 0 || !t.records_[t.current_].values[index_];
}

void TTableField::SetAsString(const std::string& value) { table_->SetField(index_, value); }

const std::string& TTableField::FieldName() const { return table_->columns_[index_]; }

// ---- data source ----------------------------------------------------------

TDataSource::TDataSource(TFDTable* dataset) { SetDataSet(dataset); }

TDataSource::~TDataSource() { SetDataSet(nullptr); }

void TDataSource::SetDataSet(TFDTable* dataset) {
  if (dataset_) {
    auto& s = dataset_->sources_;
    s.erase(std::remove(s.begin(), s.end(), this), s.end());
  }
  dataset_ = dataset;
  if (dataset_) dataset_->sources_.push_back(this);
}

// ---- table ----------------------------------------------------------------

TFDTable::TFDTable(std::string name) : Name(std::move(name)) {}

TFDTable::~TFDTable() {
  for (TDataSource* s : sources_) s->dataset_ = nullptr;
}

void TFDTable::Fail(const std::string& message) const { throw Error(Name + ": " + message); }

void TFDTable::CheckActive() const {
  if (state_ == dsInactive) Fail("Cannot perform this operation on a closed dataset");
}

std::string TFDTable::QuotedTable() const {
  return QuoteIdentifier(UpdateOptions.UpdateTableName.empty() ? TableName : UpdateOptions.UpdateTableName);
}

namespace {

std::string KeyList(const std::vector<std::string>& key_columns) {
  std::string out;
  for (const auto& k : key_columns) out += (out.empty() ? "" : ", ") + (k == "rowid" ? k : QuoteIdentifier(k));
  return out;
}

}  // namespace

// IS, not =: a declared key of a rowid table may hold NULL.
std::string TFDTable::KeyCondition() const {
  std::string out;
  for (const auto& k : key_columns_)
    out += (out.empty() ? "" : " AND ") + (k == "rowid" ? k : QuoteIdentifier(k)) + " IS ?";
  return out;
}

// Every column still as read: compared as the text this table holds, byte
// for byte and NULL-safe, whatever the column's type and collation.
std::string TFDTable::UnchangedCondition() const {
  std::string out;
  for (const auto& c : columns_)
    out += (out.empty() ? "" : " AND ") + ("CAST(" + QuoteIdentifier(c) + " AS TEXT) IS ? COLLATE BINARY");
  return out;
}

void TFDTable::SetState(TDataSetState state) {
  if (state_ == state) return;
  state_ = state;
  auto sources = sources_;
  for (TDataSource* s : sources)
    if (s->OnStateChange) s->OnStateChange(s);
}

void TFDTable::DataChanged() {
  auto sources = sources_;
  for (TDataSource* s : sources)
    if (s->OnDataChange) s->OnDataChange(s);
}

// Reads the key columns (the declared primary key, else the rowid, which a
// table WITHOUT ROWID does not have) and every row.
void TFDTable::ReadLocked(sqlite3* db) {
  std::vector<std::string> key_columns;
  {
    Statement s(db, "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk");
    s.Bind(1, UpdateOptions.UpdateTableName.empty() ? TableName : UpdateOptions.UpdateTableName);
    while (s.Step()) key_columns.push_back(s.Text(0));
  }
  if (key_columns.empty()) key_columns.push_back("rowid");
  const int keys = static_cast<int>(key_columns.size());
  Statement s(db, "SELECT " + KeyList(key_columns) + ", * FROM " + QuoteIdentifier(TableName));
  const int count = s.ColumnCount();
  std::vector<std::string> columns;
  for (int i = keys; i < count; ++i) columns.push_back(s.ColumnName(i));
  std::vector<Record> records;
  while (s.Step()) {
    Record r;
    r.key = ColumnKey(s, keys);
    r.values.reserve(columns.size());
    for (int i = keys; i < count; ++i) r.values.push_back(s.NullableText(i));
    records.push_back(std::move(r));
  }
  key_columns_ = std::move(key_columns);
  columns_ = std::move(columns);
  records_ = std::move(records);
}

// Every row anew, with no change pending.
void TFDTable::ReadAll() {
  TFDConnection& connection = FindConnection(ConnectionName);
  {
    std::lock_guard guard(connection.lock());
    connection.EnsureConnectedLocked();
    ReadLocked(connection.handle());
  }
  deletions_.clear();
  saved_.reset();
  modified_ = false;
}

void TFDTable::Open() {
  if (Active()) return;
  ReadAll();
  current_ = records_.empty() ? -1 : 0;
  eof_ = records_.empty();
  SetState(dsBrowse);
  DataChanged();
}

void TFDTable::Refresh() {
  CheckActive();
  Cancel();
  const Key current_key = current_ >= 0 ? records_[current_].key : Key{};
  const int current_index = current_;
  ReadAll();
  current_ = records_.empty() ? -1 : std::clamp(current_index, 0, RecordCount() - 1);
  if (!current_key.empty())
    for (int i = 0; i < RecordCount(); ++i)
      if (SameKey(records_[i].key, current_key)) {
        current_ = i;
        break;
      }
  eof_ = records_.empty();
  DataChanged();
}

void TFDTable::Close() {
  if (!Active()) return;
  records_.clear();
  records_.shrink_to_fit();
  deletions_.clear();
  columns_.clear();
  key_columns_.clear();
  saved_.reset();
  modified_ = false;
  current_ = -1;
  eof_ = true;
  SetState(dsInactive);
  DataChanged();
}

void TFDTable::EndEditing() {
  if (!Editing()) return;
  if (modified_)
    Post();
  else
    Cancel();
}

void TFDTable::MoveTo(int record) {
  CheckActive();
  EndEditing();
  if (records_.empty()) return;
  current_ = std::clamp(record, 0, RecordCount() - 1);
  eof_ = false;
  DataChanged();
}

void TFDTable::First() { MoveTo(0); }

void TFDTable::Last() { MoveTo(RecordCount() - 1); }

void TFDTable::Prior() {
  CheckActive();
  EndEditing();
  if (current_ > 0) {
    --current_;
    DataChanged();
  }
  eof_ = records_.empty();
}

void TFDTable::Next() {
  CheckActive();
  EndEditing();
  if (records_.empty()) return;
  if (current_ + 1 < RecordCount()) {
    ++current_;
    DataChanged();
  } else {
    eof_ = true;
  }
}

void TFDTable::Edit() {
  CheckActive();
  if (Editing()) return;
  modified_ = false;
  if (records_.empty()) {
    Record blank;
    blank.values.resize(columns_.size());
    blank.status = Status::kInserted;
    records_.push_back(std::move(blank));
    current_ = 0;
    eof_ = false;
    saved_.reset();
    SetState(dsInsert);
  } else {
    saved_ = records_[current_];
    SetState(dsEdit);
  }
  DataChanged();
}

void TFDTable::Append() {
  CheckActive();
  EndEditing();
  Record blank;
  blank.values.resize(columns_.size());
  blank.status = Status::kInserted;
  records_.push_back(std::move(blank));
  current_ = RecordCount() - 1;
  eof_ = false;
  saved_.reset();
  modified_ = false;
  SetState(dsInsert);
  DataChanged();
}

void TFDTable::SetField(int index, std::optional<std::string> value) {
  if (!Editing()) throw Error("Dataset not in edit or insert mode");
  Record& r = records_[current_];
  r.values[index] = std::move(value);
  modified_ = true;
  DataChanged();
}

void TFDTable::Post() {
  if (!Editing()) return;
  Record& r = records_[current_];
  if (state_ == dsEdit && modified_ && r.status == Status::kUnchanged) {
    r.status = Status::kModified;
    if (!r.original) r.original = std::make_shared<std::vector<std::optional<std::string>>>(saved_->values);
  }
  saved_.reset();
  modified_ = false;
  SetState(dsBrowse);
  DataChanged();
  if (!CachedUpdates && ApplyUpdates(-1) > 0) Fail(PendingErrors().front());
}

void TFDTable::Cancel() {
  if (!Editing()) return;
  if (state_ == dsInsert) {
    records_.erase(records_.begin() + current_);
    if (current_ >= RecordCount()) current_ = RecordCount() - 1;
  } else if (saved_) {
    records_[current_] = std::move(*saved_);
  }
  eof_ = records_.empty();
  saved_.reset();
  modified_ = false;
  SetState(dsBrowse);
  DataChanged();
}

void TFDTable::Delete() {
  CheckActive();
  if (state_ == dsInsert) return Cancel();
  if (records_.empty()) Fail("Cannot perform this operation on an empty dataset");
  if (state_ == dsEdit && saved_) records_[current_] = std::move(*saved_);
  saved_.reset();
  modified_ = false;
  Record& r = records_[current_];
  // Written only where the row is still as read: a pending change's
  // original, not its values.
  if (!r.key.empty()) deletions_.push_back({r.key, r.original ? *r.original : r.values, {}, false});
  records_.erase(records_.begin() + current_);
  if (current_ >= RecordCount()) current_ = RecordCount() - 1;
  eof_ = records_.empty();
  SetState(dsBrowse);
  DataChanged();
}

int TFDTable::ChangeCount() const {
  int n = static_cast<int>(deletions_.size());
  for (const auto& r : records_)
    if (r.status != Status::kUnchanged && !(Editing() && &r == &records_[current_] && state_ == dsInsert)) ++n;
  return n;
}

std::vector<TFailedUpdate> TFDTable::FailedUpdates() const {
  std::vector<TFailedUpdate> failed;
  for (const auto& d : deletions_)
    if (!d.error.empty()) failed.push_back({ukDelete, d.original, d.error, d.conflict});
  for (const auto& r : records_)
    if (!r.error.empty())
      failed.push_back({r.status == Status::kInserted ? ukInsert : ukModify, r.values, r.error, r.conflict});
  return failed;
}

std::vector<std::string> TFDTable::PendingErrors() const {
  std::vector<std::string> errors;
  for (const auto& d : deletions_)
    if (!d.error.empty()) errors.push_back(d.error);
  for (const auto& r : records_)
    if (!r.error.empty()) errors.push_back(r.error);
  return errors;
}

int TFDTable::ApplyUpdates(int max_errors) {
  CheckActive();
  EndEditing();
  TFDConnection& connection = FindConnection(ConnectionName);
  std::lock_guard guard(connection.lock());
  connection.EnsureConnectedLocked();
  sqlite3* db = connection.handle();
  int failures = 0;
  auto may_go_on = [&] { return max_errors < 0 || failures <= max_errors; };
  // Deletions first, so a row may be removed and its key used again.
  for (auto it = deletions_.begin(); it != deletions_.end() && may_go_on();) {
    if (ApplyDeletionLocked(db, *it)) {
      it = deletions_.erase(it);
    } else {
      ++failures;
      ++it;
    }
  }
  for (auto& r : records_) {
    if (!may_go_on()) break;
    if (r.status == Status::kUnchanged) continue;
    if (!ApplyRecordLocked(db, r)) ++failures;
  }
  DataChanged();
  return failures;
}

bool TFDTable::ApplyDeletionLocked(sqlite3* db, Deletion& d) {
  d.conflict = false;
  try {
    Statement s(db, "DELETE FROM " + QuotedTable() + " WHERE " + KeyCondition() + " AND " + UnchangedCondition());
    int index = BindKey(s, d.key);
    for (const auto& v : d.original) s.BindNullable(index++, v);
    // A row already gone needs no deleting; one there but changed is someone
    // else's now (or a new row that took over the freed rowid).
    if (s.Execute() == 0 && KeyExistsLocked(db, d.key)) {
      d.error = kDeleteConflict;
      d.conflict = true;
      return false;
    }
  } catch (const Error& e) {
    d.error = e.what();
    return false;
  }
  return true;
}

bool TFDTable::KeyExistsLocked(sqlite3* db, const Key& key) {
  try {
    Statement s(db, "SELECT 1 FROM " + QuotedTable() + " WHERE " + KeyCondition());
    BindKey(s, key);
    return s.Step();
  } catch (const Error&) {
    return true;  // unknown: keep the change
  }
}

// The INSERT or UPDATE that writes a pending record, and the columns whose
// values it binds first; empty when a modified record differs in nothing.
std::string TFDTable::WriteStatement(const Record& r, std::vector<int>& bound) const {
  if (r.status == Status::kInserted) {
    std::string names, marks;
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      if (!r.values[i]) continue;  // unset: the column's default
      names += (bound.empty() ? "" : ", ") + QuoteIdentifier(columns_[i]);
      marks += bound.empty() ? "?" : ", ?";
      bound.push_back(i);
    }
    return "INSERT INTO " + QuotedTable() +
           (bound.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + marks + ")");
  }
  std::string sets;
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
    if (r.original && (*r.original)[i] == r.values[i]) continue;
    sets += (bound.empty() ? "" : ", ") + QuoteIdentifier(columns_[i]) + " = ?";
    bound.push_back(i);
  }
  if (bound.empty()) return {};
  return "UPDATE " + QuotedTable() + " SET " + sets + " WHERE " + KeyCondition() + " AND " + UnchangedCondition();
}

// Runs the write; returns the key as written (a new row's, or a changed key
// column's), empty when no row took the change.
TFDTable::Key TFDTable::WriteLocked(sqlite3* db, const Record& r, const std::string& sql,
                                    const std::vector<int>& bound) {
  Statement s(db, sql + " RETURNING " + KeyList(key_columns_));
  int index = 1;
  for (int i : bound) s.BindNullable(index++, r.values[i]);
  if (r.status == Status::kModified) {
    index = BindKey(s, r.key, index);
    const Values& original = r.original ? *r.original : r.values;
    for (const auto& v : original) s.BindNullable(index++, v);
  }
  Key key;
  if (s.Step()) {
    key = ColumnKey(s, static_cast<int>(key_columns_.size()));
    if (s.Step()) ThrowEngineError(db);  // more than the one row the key names
  }
  return key;
}

bool TFDTable::ApplyRecordLocked(sqlite3* db, Record& r) {
  r.conflict = false;
  std::vector<int> bound;
  const std::string sql = WriteStatement(r, bound);
  Key key;
  if (!sql.empty()) {
    try {
      key = WriteLocked(db, r, sql, bound);
    } catch (const Error& e) {
      r.error = e.what();
      return false;
    }
    // No row as this table read it (another editor changed or deleted it, or
    // its rowid went to a new row): the change was written nowhere, so it
    // stays pending instead of vanishing or landing on someone else's row.
    if (key.empty()) {
      r.conflict = r.status == Status::kModified;
      r.error = r.conflict ? kUpdateConflict : "Insert command inserted 0 instead of 1 record";
      return false;
    }
    r.key = std::move(key);
    RefreshRecordLocked(db, r);
  }
  r.status = Status::kUnchanged;
  r.original.reset();
  r.error.clear();
  return true;
}

// Shows the row as stored: the defaults the table declares, what triggers
// and column types made of the values.
void TFDTable::RefreshRecordLocked(sqlite3* db, Record& r) {
  try {
    Statement s(db, "SELECT * FROM " + QuotedTable() + " WHERE " + KeyCondition());
    BindKey(s, r.key);
    if (!s.Step()) return;
    const int count = s.ColumnCount();
    for (int i = 0; i < count && i < static_cast<int>(r.values.size()); ++i) r.values[i] = s.NullableText(i);
  } catch (const Error&) {
    // The write stands; the record shows the values as written.
  }
}

bool TFDTable::Locate(const std::string& field, const std::string& key, unsigned options) {
  CheckActive();
  EndEditing();
  const int index = FieldIndex(field);
  if (index < 0) Fail("Field '" + field + "' not found");
  auto fold = [&](const std::string& text) {
    return (options & loCaseInsensitive) ? util::ToLowerAscii(text) : text;
  };
  const std::string wanted = fold(key);
  for (int i = 0; i < RecordCount(); ++i) {
    const std::string value = fold(records_[i].values[index].value_or(""));
    const bool match = (options & loPartialKey) ? value.compare(0, wanted.size(), wanted) == 0 && value.size() >= wanted.size()
                                                : value == wanted;
    if (match) {
      current_ = i;
      eof_ = false;
      DataChanged();
      return true;
    }
  }
  return false;
}

int TFDTable::FieldIndex(const std::string& name) const {
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i)
    if (util::EqualsIgnoringAsciiCase(columns_[i], name)) return i;
  return -1;
}

TTableField TFDTable::FieldByName(const std::string& name) {
  const int index = FieldIndex(name);
  if (index < 0) Fail("Field '" + name + "' not found");
  return TTableField(this, index);
}

const std::optional<std::string>& TFDTable::ValueAt(int record, int field) const {
  return records_.at(record).values.at(field);
}

}  // namespace data
