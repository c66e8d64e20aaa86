// The table dataset: all rows of one table held in memory, a current
// record, the editing states, and cached updates that are written to the
// table when applied. Rows are identified by the engine's rowid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/connection.h"

namespace data {

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

struct TUpdateOptions {
  std::string UpdateTableName;
};

enum TLocateOption { loCaseInsensitive = 1, loPartialKey = 2 };

class TFDTable;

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
  int RecordCount() const { return static_cast<int>(records_.size()); }
  // 0-based number of the current record, -1 when there is none.
  int RecNo() const { return current_; }
  // Ends editing, then makes record n current.
  void MoveTo(int record);

  TTableField FieldByName(const std::string& name);
  int FieldIndex(const std::string& name) const;  // -1 when missing
  const std::vector<std::string>& FieldNames() const { return columns_; }
  // A field of any visible record, for drawing lists.
  const std::optional<std::string>& ValueAt(int record, int field) const;
  // Whether a field of the current record was set since editing began.
  bool Modified() const { return modified_; }

  // Pending changes, and the engine's message for those that failed.
  int ChangeCount() const;
  std::vector<std::string> PendingErrors() const;

 private:
  friend class TTableField;
  friend class TDataSource;

  enum class Status { kUnchanged, kInserted, kModified };
  struct Record {
    std::int64_t rowid = 0;  // 0 until an insertion is written
    std::vector<std::optional<std::string>> values;
    std::shared_ptr<std::vector<std::optional<std::string>>> original;  // as last written
    Status status = Status::kUnchanged;
    std::string error;
  };
  struct Deletion {
    std::int64_t rowid;
    std::string error;
  };

  void CheckActive() const;
  void EndEditing();
  void SetState(TDataSetState state);
  void DataChanged();
  void SetField(int index, std::optional<std::string> value);
  [[noreturn]] void Fail(const std::string& message) const;
  bool ApplyRecordLocked(sqlite3* db, Record& record);
  bool ApplyDeletionLocked(sqlite3* db, Deletion& deletion);
  void RefreshRecordLocked(sqlite3* db, Record& record);
  std::string QuotedTable() const;

  TDataSetState state_ = dsInactive;
  std::vector<std::string> columns_;
  std::vector<Record> records_;
  std::vector<Deletion> deletions_;
  int current_ = -1;
  bool eof_ = true;
  bool modified_ = false;
  std::optional<Record> saved_;  // the current record as it was before editing
  std::vector<TDataSource*> sources_;
};

}  // namespace data
