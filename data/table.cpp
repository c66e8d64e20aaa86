#include "data/table.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "data/statement.h"
#include "data/transaction.h"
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

// ---- packed values ----------------------------------------------------------
// A row is kept as bytes: its key values, each a type byte and its payload
// (an integer zigzag-coded as a varint, a double's 8 bytes, a text or blob
// as a varint length and the bytes), then its cells, each a varint (0 for
// NULL, else the length plus one) and the text. One form for every value,
// so equal bytes are equal keys and rows.

void PutVarint(std::string& out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>(n | 0x80);
  out += static_cast<char>(n);
}

std::uint64_t GetVarint(const char*& p) {
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

void PutBytes(std::string& out, const void* bytes, std::size_t n) {
  PutVarint(out, n);
  if (n > 0) out.append(static_cast<const char*>(bytes), n);
}

// A key keeps its values' types: an integer key bound as text would miss a
// column that has no affinity. Caller holds the connection's lock, since
// reading a value may convert it inside.
void PutKeyValue(std::string& out, sqlite3_value* value) {
  const int type = sqlite3_value_type(value);
  out += static_cast<char>(type);
  if (type == SQLITE_INTEGER) {
    const auto n = static_cast<std::uint64_t>(sqlite3_value_int64(value));
    PutVarint(out, (n << 1) ^ (0 - (n >> 63)));
  } else if (type == SQLITE_FLOAT) {
    const double d = sqlite3_value_double(value);
    out.append(reinterpret_cast<const char*>(&d), sizeof d);
  } else if (type != SQLITE_NULL) {
    const void* bytes = sqlite3_value_blob(value);
    PutBytes(out, bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
  }
}

// The first `count` values of a statement's row, as a key.
std::string ColumnKey(const Statement& statement, int count) {
  std::string key;
  for (int i = 0; i < count; ++i) PutKeyValue(key, statement.Value(i));
  return key;
}

const char* SkipKeyValue(const char* p) {
  const int type = static_cast<unsigned char>(*p++);
  if (type == SQLITE_INTEGER) {
    GetVarint(p);
  } else if (type == SQLITE_FLOAT) {
    p += sizeof(double);
  } else if (type != SQLITE_NULL) {
    const std::uint64_t n = GetVarint(p);
    p += n;
  }
  return p;
}

// Binds one packed key value with its type; p moves past it.
void BindKeyValue(Statement& statement, int index, const char*& p) {
  const int type = static_cast<unsigned char>(*p++);
  if (type == SQLITE_INTEGER) {
    const std::uint64_t z = GetVarint(p);
    statement.BindInt64(index, static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1))));
  } else if (type == SQLITE_FLOAT) {
    double d;
    std::memcpy(&d, p, sizeof d);
    p += sizeof d;
    statement.BindDouble(index, d);
  } else if (type == SQLITE_NULL) {
    statement.BindNull(index);
  } else {
    const auto n = static_cast<std::size_t>(GetVarint(p));
    if (type == SQLITE_TEXT)
      statement.Bind(index, std::string_view(p, n));
    else
      statement.BindBlob(index, std::string_view(p, n));
    p += n;
  }
}

// Binds a packed key from parameter index on, each value with its type;
// returns the next index.
int BindKey(Statement& statement, std::string_view key, int index = 1) {
  for (const char *p = key.data(), *end = key.data() + key.size(); p < end;) BindKeyValue(statement, index++, p);
  return index;
}

void PutCell(std::string& out, const char* text, std::size_t n) {
  PutVarint(out, n + 1);
  if (n > 0) out.append(text, n);
}

// A statement's column as a cell: its text, as Statement::NullableText reads it.
void PutColumnCell(std::string& out, sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return PutVarint(out, 0);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  PutCell(out, text, text ? static_cast<std::size_t>(sqlite3_value_bytes(value)) : 0);
}

// The texts of a change that met a row no longer as this table read it.
const char* const kUpdateConflict = "Update command updated 0 instead of 1 record";
const char* const kDeleteConflict = "Delete command deleted 0 instead of 1 record";

using Values = std::vector<std::optional<std::string>>;

// A record packed as a shared row is.
std::string PackedRow(std::string_view key, const Values& values) {
  std::string out(key);
  for (const auto& v : values) {
    if (v)
      PutCell(out, v->data(), v->size());
    else
      PutVarint(out, 0);
  }
  return out;
}

}  // namespace

// Immutable once made.
struct SharedTableRows {
  // Rows packed one after another; starts holds each row's first byte, then
  // the end. Two allocations a chunk instead of several a cell.
  struct Chunk {
    std::vector<std::uint32_t> starts;
    std::string bytes;
    std::size_t size() const { return starts.size() - 1; }
    std::string_view Row(std::size_t i) const { return {bytes.data() + starts[i], starts[i + 1] - starts[i]}; }
  };

  TFDConnection::DataVersion version;
  std::vector<std::string> columns;
  std::vector<std::string> key_columns;  // the primary key's, else "rowid"
  std::vector<std::shared_ptr<const Chunk>> chunks;
  std::vector<int> starts;  // row number of each chunk's first row
  int count = 0;

  int ChunkOf(int row) const {
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
  }
  std::string_view At(int row) const {
    const int c = ChunkOf(row);
    return chunks[c]->Row(static_cast<std::size_t>(row - starts[c]));
  }
  // Where a packed row's key ends and its cells begin.
  std::size_t KeySize(std::string_view row) const {
    const char* p = row.data();
    for (std::size_t i = 0; i < key_columns.size(); ++i) p = SkipKeyValue(p);
    return static_cast<std::size_t>(p - row.data());
  }
  void Push(std::shared_ptr<const Chunk> chunk) {
    starts.push_back(count);
    count += static_cast<int>(chunk->size());
    chunks.push_back(std::move(chunk));
  }
};

namespace {

using Chunk = SharedTableRows::Chunk;

// Rows a chunk holds when made afresh: small, since editors read the table
// seconds apart while others save all over it, and a version read then
// shares only the chunks nobody touched; the chunk list (a pointer a
// chunk) stays well below the rows' own size.
constexpr std::size_t kChunkRows = 32;

// Cuts the rows of a new version into chunks, taking over every chunk of the
// previous version whose rows come again byte for byte and in order, so that
// a version after a save shares all but the chunks that changed.
class ChunkBuilder {
 public:
  ChunkBuilder(const SharedTableRows* previous, SharedTableRows& out) : out_(out) {
    if (previous)
      for (const auto& chunk : previous->chunks)
        if (chunk->size() > 0) {
          const std::string_view first = chunk->Row(0);
          starts_.emplace(std::string(first.substr(0, previous->KeySize(first))), chunk);
        }
    fresh_.starts.reserve(kChunkRows + 1);
    fresh_.starts.push_back(0);
  }

  void Take(std::string_view row) {
    if (candidate_) return Match(row);
    if (!starts_.empty()) {
      key_.assign(row.substr(0, out_.KeySize(row)));
      if (auto it = starts_.find(key_); it != starts_.end()) {
        Flush();
        candidate_ = it->second;
        matched_ = 0;
        return Match(row);
      }
    }
    Append(row);
  }

  void Finish() {
    Abandon();
    Flush();
  }

 private:
  void Match(std::string_view row) {
    if (candidate_->Row(matched_) == row) {
      if (++matched_ < candidate_->size()) return;
      out_.Push(std::move(candidate_));
      candidate_.reset();
      return;
    }
    Abandon();
    Append(row);
  }

  // The rows matched so far are new rows after all.
  void Abandon() {
    if (!candidate_) return;
    const auto candidate = std::move(candidate_);
    candidate_.reset();
    for (std::size_t i = 0; i < matched_; ++i) Append(candidate->Row(i));
  }

  void Append(std::string_view row) {
    fresh_.bytes.append(row);
    fresh_.starts.push_back(static_cast<std::uint32_t>(fresh_.bytes.size()));
    if (fresh_.size() >= kChunkRows) Flush();
  }

  // A chunk of exactly the size its rows need: copies, not the builder's
  // grown buffers.
  void Flush() {
    if (fresh_.size() == 0) return;
    out_.Push(std::make_shared<const Chunk>(fresh_));
    fresh_.starts.resize(1);
    fresh_.bytes.clear();
  }

  SharedTableRows& out_;
  std::unordered_map<std::string, std::shared_ptr<const Chunk>> starts_;
  std::shared_ptr<const Chunk> candidate_;
  std::size_t matched_ = 0;
  std::string key_;
  Chunk fresh_;
};

}  // namespace

// ---- row views --------------------------------------------------------------

std::optional<std::string_view> TFDTable::RowView::operator[](int field) const {
  if (values_) {
    const auto& value = (*values_)[static_cast<std::size_t>(field)];
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }
  const char* p = cells_;
  for (int i = 0; i < field; ++i) {
    const std::uint64_t n = GetVarint(p);
    if (n > 0) p += n - 1;
  }
  const std::uint64_t n = GetVarint(p);
  if (n == 0) return std::nullopt;
  return std::string_view(p, static_cast<std::size_t>(n - 1));
}

TFDTable::Values TFDTable::RowView::ToValues() const {
  if (values_) return *values_;
  Values out;
  out.reserve(static_cast<std::size_t>(count_));
  for (int i = 0; i < count_; ++i) {
    const auto value = (*this)[i];
    if (value)
      out.emplace_back(std::in_place, *value);
    else
      out.emplace_back();
  }
  return out;
}

// ---- fields ---------------------------------------------------------------

std::string TTableField::AsString() const {
  const TFDTable& t = *table_;
  if (t.current_ < 0) return {};
  const auto value = t.ValuesOf(t.current_)[index_];
  return value ? std::string(*value) : std::string{};
}

std::int32_t TTableField::AsInteger() const {
  const TFDTable& t = *table_;
  if (t.current_ < 0) return 0;
  const auto field = t.ValuesOf(t.current_)[index_];
  if (!field || field->empty()) return 0;
  const std::string value(*field);  // strtoll needs the terminating NUL
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || errno == ERANGE)
    throw Error("'" + value + "' is not a valid integer value");
  return static_cast<std::int32_t>(n);
}

bool TTableField::IsNull() const {
  const TFDTable& t = *table_;
  return t.current_ < 0 || !t.ValuesOf(t.current_)[index_];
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

namespace {

// Reads the key columns (the declared primary key, else the rowid, which a
// table WITHOUT ROWID does not have) and every row.
std::shared_ptr<SharedTableRows> ReadRowsLocked(sqlite3* db, const std::string& table, const std::string& update_table,
                                                const SharedTableRows* previous) {
  auto rows = std::make_shared<SharedTableRows>();
  {
    Statement s(db, "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk");
    s.Bind(1, update_table);
    while (s.Step()) rows->key_columns.push_back(s.Text(0));
  }
  if (rows->key_columns.empty()) rows->key_columns.push_back("rowid");
  const int keys = static_cast<int>(rows->key_columns.size());
  Statement s(db, "SELECT " + KeyList(rows->key_columns) + ", * FROM " + QuoteIdentifier(table));
  const int count = s.ColumnCount();
  for (int i = keys; i < count; ++i) rows->columns.push_back(s.ColumnName(i));
  ChunkBuilder chunks(previous, *rows);
  std::string row;
  while (s.Step()) {
    row.clear();
    for (int i = 0; i < keys; ++i) PutKeyValue(row, s.Value(i));
    for (int i = keys; i < count; ++i) PutColumnCell(row, s.Value(i));
    chunks.Take(row);
  }
  chunks.Finish();
  return rows;
}

// The last rows read of each table, while some table still holds them.
std::mutex shared_mutex;
std::map<std::tuple<const TFDConnection*, std::string, std::string>, std::weak_ptr<const SharedTableRows>> shared_rows;

// The rows of the table as it is now: those last read while the
// connection's data version is unchanged, else read anew. Caller holds
// connection.lock(), so the version belongs to the rows read.
std::shared_ptr<const SharedTableRows> CurrentRowsLocked(TFDConnection& connection, const std::string& table,
                                                         const std::string& update_table) {
  const auto version = connection.DataVersionLocked();
  const auto id = std::make_tuple(static_cast<const TFDConnection*>(&connection), table, update_table);
  std::shared_ptr<const SharedTableRows> previous;
  {
    std::lock_guard guard(shared_mutex);
    if (auto it = shared_rows.find(id); it != shared_rows.end()) previous = it->second.lock();
  }
  if (previous && previous->version == version) return previous;
  auto fresh = ReadRowsLocked(connection.handle(), table, update_table, previous.get());
  fresh->version = version;
  std::lock_guard guard(shared_mutex);
  std::erase_if(shared_rows, [](const auto& entry) { return entry.second.expired(); });
  shared_rows[id] = fresh;
  return fresh;
}

}  // namespace

// Every row anew, with no change pending.
void TFDTable::ReadAll() {
  TFDConnection& connection = FindConnection(ConnectionName);
  std::shared_ptr<const SharedTableRows> rows;
  {
    std::lock_guard guard(connection.lock());
    connection.EnsureConnectedLocked();
    rows = CurrentRowsLocked(connection, TableName,
                             UpdateOptions.UpdateTableName.empty() ? TableName : UpdateOptions.UpdateTableName);
  }
  base_ = std::move(rows);
  columns_ = base_->columns;
  key_columns_ = base_->key_columns;
  hidden_.clear();
  changed_.clear();
  added_.clear();
  deletions_.clear();
  saved_.reset();
  modified_ = false;
}

int TFDTable::SharedCount() const { return base_ ? base_->count - static_cast<int>(hidden_.size()) : 0; }

int TFDTable::RecordCount() const { return SharedCount() + static_cast<int>(added_.size()); }

// The k-th row not hidden: k plus the hidden rows at or before it.
int TFDTable::BaseIndex(int record) const {
  std::size_t before = 0;
  for (;;) {
    const auto n = static_cast<std::size_t>(
        std::upper_bound(hidden_.begin(), hidden_.end(), record + static_cast<int>(before)) - hidden_.begin());
    if (n == before) return record + static_cast<int>(before);
    before = n;
  }
}

const TFDTable::Record* TFDTable::OwnRecord(int record) const {
  const int shared = SharedCount();
  if (record >= shared) return &added_[static_cast<std::size_t>(record - shared)];
  const auto it = changed_.find(BaseIndex(record));
  return it == changed_.end() ? nullptr : &it->second;
}

TFDTable::RowView TFDTable::ValuesOf(int record) const {
  if (const Record* own = OwnRecord(record)) return RowView(own->values);
  const std::string_view row = base_->At(BaseIndex(record));
  return RowView(row.data() + base_->KeySize(row), static_cast<int>(columns_.size()));
}

std::string_view TFDTable::KeyOf(int record) const {
  if (const Record* own = OwnRecord(record)) return own->key;
  const std::string_view row = base_->At(BaseIndex(record));
  return row.substr(0, base_->KeySize(row));
}

TFDTable::Record TFDTable::RecordAt(int record) const {
  if (const Record* own = OwnRecord(record)) return *own;
  Record r;
  r.key = KeyOf(record);
  r.values = ValuesOf(record).ToValues();
  return r;
}

TFDTable::Record& TFDTable::Own(int record) {
  const int shared = SharedCount();
  if (record >= shared) return added_[static_cast<std::size_t>(record - shared)];
  const int base = BaseIndex(record);
  auto it = changed_.find(base);
  if (it == changed_.end()) it = changed_.emplace(base, RecordAt(record)).first;
  return it->second;
}

void TFDTable::Erase(int record) {
  const int shared = SharedCount();
  if (record >= shared) {
    added_.erase(added_.begin() + (record - shared));
    return;
  }
  const int base = BaseIndex(record);
  changed_.erase(base);
  hidden_.insert(std::upper_bound(hidden_.begin(), hidden_.end(), base), base);
}

void TFDTable::Tidy(int record) {
  if (record < 0 || record >= SharedCount()) return;
  const int base = BaseIndex(record);
  const auto it = changed_.find(base);
  if (it == changed_.end()) return;
  const Record& r = it->second;
  if (r.status == Status::kUnchanged && r.error.empty() && !r.original && PackedRow(r.key, r.values) == base_->At(base))
    changed_.erase(it);
}

template <typename F>
void TFDTable::ForEachOwn(F&& f) {
  for (auto& [base, r] : changed_) f(r);
  for (auto& r : added_) f(r);
}

template <typename F>
void TFDTable::ForEachOwn(F&& f) const {
  for (const auto& [base, r] : changed_) f(r);
  for (const auto& r : added_) f(r);
}

const void* TFDTable::SharedChunk(int record) const {
  if (record < 0 || record >= SharedCount()) return nullptr;
  const int base = BaseIndex(record);
  if (changed_.count(base)) return nullptr;
  return base_->chunks[static_cast<std::size_t>(base_->ChunkOf(base))].get();
}

void TFDTable::Open() {
  if (Active()) return;
  ReadAll();
  current_ = RecordCount() == 0 ? -1 : 0;
  eof_ = RecordCount() == 0;
  SetState(dsBrowse);
  DataChanged();
}

void TFDTable::Refresh() {
  CheckActive();
  Cancel();
  const Key current_key(current_ >= 0 ? KeyOf(current_) : std::string_view());
  const int current_index = current_;
  ReadAll();
  current_ = RecordCount() == 0 ? -1 : std::clamp(current_index, 0, RecordCount() - 1);
  if (!current_key.empty())
    if (const int found = FindKey(current_key); found >= 0) current_ = found;
  eof_ = RecordCount() == 0;
  DataChanged();
}

int TFDTable::FindKey(std::string_view key) const {
  for (int i = 0; i < RecordCount(); ++i)
    if (KeyOf(i) == key) return i;
  return -1;
}

void TFDTable::Close() {
  if (!Active()) return;
  base_.reset();
  hidden_.clear();
  changed_.clear();
  added_.clear();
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
  if (RecordCount() == 0) return;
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
  eof_ = RecordCount() == 0;
}

void TFDTable::Next() {
  CheckActive();
  EndEditing();
  if (RecordCount() == 0) return;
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
  if (RecordCount() == 0) {
    Record blank;
    blank.values.resize(columns_.size());
    blank.status = Status::kInserted;
    added_.push_back(std::move(blank));
    current_ = 0;
    eof_ = false;
    saved_.reset();
    SetState(dsInsert);
  } else {
    saved_ = RecordAt(current_);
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
  added_.push_back(std::move(blank));
  current_ = RecordCount() - 1;
  eof_ = false;
  saved_.reset();
  modified_ = false;
  SetState(dsInsert);
  DataChanged();
}

void TFDTable::SetField(int index, std::optional<std::string> value) {
  if (!Editing()) throw Error("Dataset not in edit or insert mode");
  Own(current_).values[index] = std::move(value);
  modified_ = true;
  DataChanged();
}

void TFDTable::Post() {
  if (!Editing()) return;
  if (BeforePost) BeforePost(this);
  if (state_ == dsEdit && modified_) {
    Record& r = Own(current_);
    if (r.status == Status::kUnchanged) {
      r.status = Status::kModified;
      if (!r.original) r.original = std::make_shared<std::vector<std::optional<std::string>>>(saved_->values);
    }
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
    Erase(current_);
    if (current_ >= RecordCount()) current_ = RecordCount() - 1;
  } else if (saved_) {
    Own(current_) = std::move(*saved_);
    Tidy(current_);
  }
  eof_ = RecordCount() == 0;
  saved_.reset();
  modified_ = false;
  SetState(dsBrowse);
  DataChanged();
}

void TFDTable::Delete() {
  CheckActive();
  if (state_ == dsInsert) return Cancel();
  if (RecordCount() == 0) Fail("Cannot perform this operation on an empty dataset");
  if (state_ == dsEdit && saved_) Own(current_) = std::move(*saved_);
  saved_.reset();
  modified_ = false;
  // Written only where the row is still as read: a pending change's
  // original, not its values.
  const Record* own = OwnRecord(current_);
  const std::string_view key = KeyOf(current_);
  if (!key.empty())
    deletions_.push_back({Key(key), own && own->original ? *own->original : ValuesOf(current_).ToValues(), {}, false});
  Erase(current_);
  if (current_ >= RecordCount()) current_ = RecordCount() - 1;
  eof_ = RecordCount() == 0;
  SetState(dsBrowse);
  DataChanged();
}

int TFDTable::ChangeCount() const {
  int n = static_cast<int>(deletions_.size());
  const Record* inserting = state_ == dsInsert ? OwnRecord(current_) : nullptr;
  ForEachOwn([&](const Record& r) {
    if (r.status != Status::kUnchanged && &r != inserting) ++n;
  });
  return n;
}

std::vector<TFailedUpdate> TFDTable::FailedUpdates() const {
  std::vector<TFailedUpdate> failed;
  for (const auto& d : deletions_)
    if (!d.error.empty()) failed.push_back({ukDelete, d.original, d.error, d.conflict});
  ForEachOwn([&](const Record& r) {
    if (!r.error.empty())
      failed.push_back({r.status == Status::kInserted ? ukInsert : ukModify, r.values, r.error, r.conflict});
  });
  return failed;
}

std::vector<std::string> TFDTable::PendingErrors() const {
  std::vector<std::string> errors;
  for (const auto& d : deletions_)
    if (!d.error.empty()) errors.push_back(d.error);
  ForEachOwn([&](const Record& r) {
    if (!r.error.empty()) errors.push_back(r.error);
  });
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
  ForEachOwn([&](Record& r) {
    if (may_go_on() && r.status != Status::kUnchanged && !ApplyRecordLocked(db, r)) ++failures;
  });
  DataChanged();
  return failures;
}

bool TFDTable::ApplyDeletionLocked(sqlite3* db, Deletion& d) {
  d.conflict = false;
  try {
    std::optional<Savepoint> step;
    if (OnChangeWritten) step.emplace(db);
    Statement s(db, "DELETE FROM " + QuotedTable() + " WHERE " + KeyCondition() + " AND " + UnchangedCondition());
    int index = BindKey(s, d.key);
    for (const auto& v : d.original) s.BindNullable(index++, v);
    const int deleted = s.Execute();
    // A row already gone needs no deleting; one there but changed is someone
    // else's now (or a new row that took over the freed rowid).
    if (deleted == 0 && KeyExistsLocked(db, d.key)) {
      d.error = kDeleteConflict;
      d.conflict = true;
      return false;
    }
    if (step) {
      if (deleted > 0) OnChangeWritten({ukDelete, columns_, &d.original, nullptr, db});
      step->Release();
    }
  } catch (const std::exception& e) {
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
  if (!sql.empty()) {
    Record written = r;
    try {
      std::optional<Savepoint> step;
      if (OnChangeWritten) step.emplace(db);
      written.key = WriteLocked(db, r, sql, bound);
      // No row as this table read it (another editor changed or deleted it, or
      // its rowid went to a new row): the change was written nowhere, so it
      // stays pending instead of vanishing or landing on someone else's row.
      if (written.key.empty()) {
        r.conflict = r.status == Status::kModified;
        r.error = r.conflict ? kUpdateConflict : "Insert command inserted 0 instead of 1 record";
        return false;
      }
      RefreshRecordLocked(db, written);
      if (step) {
        const Values* before = r.status == Status::kInserted ? nullptr : r.original ? r.original.get() : &r.values;
        OnChangeWritten({r.status == Status::kInserted ? ukInsert : ukModify, columns_, before, &written.values, db});
        step->Release();
      }
    } catch (const std::exception& e) {
      r.error = e.what();
      return false;
    }
    r.key = std::move(written.key);
    r.values = std::move(written.values);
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
    const auto field_value = ValuesOf(i)[index];
    const std::string value = fold(std::string(field_value ? field_value->substr(0, wanted.size() + 1) : ""));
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

std::optional<std::string> TFDTable::ValueAt(int record, int field) const {
  if (record < 0 || record >= RecordCount()) throw std::out_of_range("record " + std::to_string(record));
  if (field < 0 || field >= static_cast<int>(columns_.size()))
    throw std::out_of_range("field " + std::to_string(field));
  const auto value = ValuesOf(record)[field];
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace data
