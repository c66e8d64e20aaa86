// The query dataset: a statement made of text lines, opened on the shared
// connection and read forward one row at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/connection.h"
#include "data/statement.h"

namespace data {

// An ordered list of text lines, as statements are kept.
class TStrings {
 public:
  void Clear() { lines_.clear(); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int i) const { return lines_.at(i); }
  // Lines joined by line breaks, the way the engine receives them.
  std::string Text() const;

 private:
  std::vector<std::string> lines_;
};

class TFDQuery;

// One column of the current row. A NULL reads as empty text or as 0.
class TField {
 public:
  const std::string& AsString() const { return value_; }
  std::int32_t AsInteger() const;
  bool IsNull() const { return null_; }
  const std::string& FieldName() const { return name_; }

 private:
  friend class TFDQuery;
  std::string name_;
  std::string value_;
  bool null_ = true;
  bool integer_type_ = false;
  std::int64_t integer_ = 0;
};

class TFDQuery {
 public:
  explicit TFDQuery(std::string name) : Name(std::move(name)) {}
  ~TFDQuery();
  TFDQuery(const TFDQuery&) = delete;
  TFDQuery& operator=(const TFDQuery&) = delete;

  std::string Name;
  std::string ConnectionName = "SQLite";
  TStrings SQL;

  // Values for the statement's named parameters (":name"), bound as text.
  void SetParam(const std::string& name, std::string value);
  void ClearParams() { params_.clear(); }

  void Open();
  void Close();
  bool Active() const { return statement_ != nullptr; }
  bool Eof() const { return eof_; }
  void Next();

  // Throws data::Error "<Name>: Field '<name>' not found".
  TField& FieldByName(const std::string& name);

 private:
  void FetchLocked();

  std::map<std::string, std::string> params_;
  std::unique_ptr<Statement> statement_;
  TFDConnection* connection_ = nullptr;
  std::vector<TField> fields_;
  bool eof_ = true;
};

}  // namespace data
