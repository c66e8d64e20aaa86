// The table dataset: all rows of one table held in memory, a current
// record, the editing states, and cached updates that are written to the
// table when applied. Tables that read the same version of a table share
// its rows (immutable chunks, reference-counted, each row packed as bytes);
// each keeps only its own changes beside them, so an editor costs little
// more than what it changed. Rows are identified by the table's declared
// primary key, else by the engine's rowid; a change is written only where
// the row still holds the values this table read, so a stale change never
// lands on a row that someone else changed or that took over a freed rowid.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/connection.h"

struct sqlite3;

namespace data {

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

struct TUpdateOptions {
  std::string UpdateTableName;
};

enum TLocateOption { loCaseInsensitive = 1, loPartialKey = 2 };

enum TUpdateKind { ukInsert, ukModify, ukDelete };

// A pending change that the last apply could not write.
struct TFailedUpdate {
  TUpdateKind Kind;
  // The record as the change would write it; for a deletion, as it was read.
  std::vector<std::optional<std::string>> Values;
  std::string Error;  // the engine's words, or the conflict text
  // The row no longer holds what this table read: someone else changed or
  // deleted it.
  bool Conflict = false;
};

// A pending change being written, told inside the transaction that writes
// it. Values are in the order of the table's columns.
struct TWrittenChange {
  TUpdateKind Kind;
  const std::vector<std::string>& Columns;
  // The row before the change (nullptr for an insertion) and as stored after
  // it (nullptr for a deletion).
  const std::vector<std::optional<std::string>>* Before;
  const std::vector<std::optional<std::string>>* After;
  sqlite3* Db;  // the connection's handle; its lock is held
};

class TFDTable;
// Rows of one version of a table, as read; shared by the tables that read it.
struct SharedTableRows;

// One column of the current record.
class TTableField {
 public:
  TTableField(TFDTable* table, int index) : table_(table), index_(index) {}
  std::string AsString() const;
  std::int32_t AsInteger() const;
  bool IsNull() const;
  // Throws unless the table is editing.
  void SetAsString(const std::string& value);
  const std::string& FieldName() const;

 private:
  TFDTable* table_;
  int index_;
};

// Connects a dataset to controls; tells them of every change of state.
class TDataSource {
 public:
  explicit TDataSource(TFDTable* dataset = nullptr);
  ~TDataSource();
  void SetDataSet(TFDTable* dataset);
  TFDTable* DataSet() const { return dataset_; }
  std::function<void(TDataSource* sender)> OnStateChange;
  // Called after the current record or its values may have changed.
  std::function<void(TDataSource* sender)> OnDataChange;

 private:
  friend class TFDTable;
  TFDTable* dataset_ = nullptr;
};

class TFDTable {
 public:
  explicit TFDTable(std::string name);
  ~TFDTable();
  TFDTable(const TFDTable&) = delete;
  TFDTable& operator=(const TFDTable&) = delete;

  std::string Name;
  std::string ConnectionName = "SQLite";
  std::string TableName;
  TUpdateOptions UpdateOptions;
  bool CachedUpdates = false;
  // Runs inside the transaction of each change written; when it throws, the
  // change is undone and stays pending with the message as its error.
  std::function<void(const TWrittenChange&)> OnChangeWritten;
  // Runs before the record being edited is stored, by Post or by ending editing.
  std::function<void(TFDTable* sender)> BeforePost;

  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive; }
  bool Editing() const { return state_ == dsEdit || state_ == dsInsert; }

  void Open();
  void Close();
  void First();
  void Prior();
  void Next();
  void Last();
  // True once Next has been asked to go past the last record, or when empty.
  bool Eof() const { return eof_; }

  void Edit();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  // Writes every pending change once; a rejected change stays pending with
  // its error. Returns the number of failures. max_errors -1: no limit.
  int ApplyUpdates(int max_errors = -1);
  // Ends editing, then makes the first record whose field matches current.
  bool Locate(const std::string& field, const std::string& key, unsigned options);

  // Records visible, a record being inserted included.
  int RecordCount() const;
  // 0-based number of the current record, -1 when there is none.
  int RecNo() const { return current_; }
  // Ends editing, then makes record n current.
  void MoveTo(int record);

  TTableField FieldByName(const std::string& name);
  int FieldIndex(const std::string& name) const;  // -1 when missing
  const std::vector<std::string>& FieldNames() const { return columns_; }
  // A field of any visible record, for drawing lists.
  std::optional<std::string> ValueAt(int record, int field) const;
  // Whether a field of the current record was set since editing began.
  bool Modified() const { return modified_; }

  // Pending changes, and the engine's message for those that failed.
  int ChangeCount() const;
  std::vector<std::string> PendingErrors() const;
  std::vector<TFailedUpdate> FailedUpdates() const;
  // Drops every pending change and reads the table again; the current
  // record stays current while it is still there.
  void Refresh();

  // The shared block of rows a record was read into; nullptr for a record of
  // this table's own (changed or added). Equal for two tables that share it.
  const void* SharedChunk(int record) const;

 private:
  friend class TTableField;
  friend class TDataSource;

  enum class Status { kUnchanged, kInserted, kModified };
  using Values = std::vector<std::optional<std::string>>;
  // The key columns' values with their types, packed as bytes (equal bytes,
  // equal key); empty until an insertion is written.
  using Key = std::string;
  // A record's values where they are held: this table's own record, or a
  // shared row's packed cells.
  class RowView {
   public:
    explicit RowView(const Values& values) : values_(&values), count_(static_cast<int>(values.size())) {}
    RowView(const char* cells, int count) : cells_(cells), count_(count) {}
    std::optional<std::string_view> operator[](int field) const;
    int size() const { return count_; }
    Values ToValues() const;

   private:
    const Values* values_ = nullptr;
    const char* cells_ = nullptr;
    int count_ = 0;
  };
  struct Record {
    Key key;
    Values values;
    std::shared_ptr<Values> original;  // as last written
    Status status = Status::kUnchanged;
    std::string error;
    bool conflict = false;
  };
  struct Deletion {
    Key key;
    Values original;
    std::string error;
    bool conflict = false;
  };
  void CheckActive() const;
  void EndEditing();
  void SetState(TDataSetState state);
  void DataChanged();
  void SetField(int index, std::optional<std::string> value);
  [[noreturn]] void Fail(const std::string& message) const;
  void ReadAll();
  RowView ValuesOf(int record) const;
  std::string_view KeyOf(int record) const;
  // The record when this table holds its own copy (changed or added), else nullptr.
  const Record* OwnRecord(int record) const;
  // The record as this table holds it, made its own first when shared.
  Record& Own(int record);
  Record RecordAt(int record) const;
  void Erase(int record);
  // Gives a changed record back to the shared rows when it again equals them.
  void Tidy(int record);
  int SharedCount() const;
  // The base row that a visible record below SharedCount() shows.
  int BaseIndex(int record) const;
  int FindKey(std::string_view key) const;
  template <typename F>
  void ForEachOwn(F&& f);
  template <typename F>
  void ForEachOwn(F&& f) const;
  bool ApplyRecordLocked(sqlite3* db, Record& record);
  bool ApplyDeletionLocked(sqlite3* db, Deletion& deletion);
  void RefreshRecordLocked(sqlite3* db, Record& record);
  std::string WriteStatement(const Record& record, std::vector<int>& bound) const;
  Key WriteLocked(sqlite3* db, const Record& record, const std::string& sql, const std::vector<int>& bound);
  bool KeyExistsLocked(sqlite3* db, const Key& key);
  std::string QuotedTable() const;
  std::string KeyCondition() const;
  std::string UnchangedCondition() const;

  TDataSetState state_ = dsInactive;
  std::vector<std::string> columns_;
  std::vector<std::string> key_columns_;  // the primary key's, else "rowid"
  // The rows as read, shared; then this table's own view of them: rows it
  // deleted (base indexes, sorted), rows it changed, and rows it added after
  // them. Visible records are the base rows not hidden, then the added ones.
  std::shared_ptr<const SharedTableRows> base_;
  std::vector<int> hidden_;
  std::map<int, Record> changed_;
  std::vector<Record> added_;
  std::vector<Deletion> deletions_;
  int current_ = -1;
  bool eof_ = true;
  bool modified_ = false;
  std::optional<Record> saved_;  // the current record as it was before editing
  std::vector<TDataSource*> sources_;
};

}  // namespace data
