// The standards list as last read, so that searches are answered without
// holding the shared connection and searches of many sessions run at once.
//
// Contract: Matches answers exactly the rows that the search statement
// (PrepareSearch in pages/search.h) selects, in the same order: LIKE
// '%keyword%' taken literally, letters A to Z in either case, NULL matching
// nothing. SearchDb.KeywordsMatchLiterallyAndAsTheStatementSelects
// (tests/unit/pages/search_test.cpp) proves it case by case against the real
// statement; a change to either side must keep that test green.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/connection.h"
#include "pages/text_column.h"

class NearIndex;  // pages/near_matches.h

using KeywordPair = std::pair<std::string, std::string>;

// Scripts of recent searches, so that pages searching for the same keywords
// share one; each lives as long as some page shows it. Bounded by entries
// and bytes (keywords and the scripts still shown), the least recently used
// going first; long keywords are not kept at all.
class SharedResults {
 public:
  static constexpr std::size_t kMaxKeywordBytes = 1024;
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = 64u * 1024 * 1024;

  std::shared_ptr<const std::string> Find(const KeywordPair& key) {
    std::lock_guard guard(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto script = it->second->script.lock();
    if (!script) {
      Erase(it->second);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return script;
  }

  void Keep(const KeywordPair& key, const std::shared_ptr<const std::string>& script) {
    const std::size_t key_bytes = key.first.size() + key.second.size();
    if (key_bytes > kMaxKeywordBytes) return;
    std::lock_guard guard(mutex_);
    if (auto it = index_.find(key); it != index_.end()) Erase(it->second);
    order_.push_front({key, script, key_bytes + script->size()});
    index_[key] = order_.begin();
    bytes_ += order_.front().bytes;
    while (order_.size() > kMaxEntries || bytes_ > kMaxBytes) Erase(std::prev(order_.end()));
  }

 private:
  struct Entry {
    KeywordPair key;
    std::weak_ptr<const std::string> script;
    std::size_t bytes;
  };
  using Order = std::list<Entry>;

  void Erase(Order::iterator entry) {
    bytes_ -= entry->bytes;
    index_.erase(entry->key);
    order_.erase(entry);
  }

  std::mutex mutex_;
  Order order_;  // most recently used first
  std::map<KeywordPair, Order::iterator> index_;
  std::size_t bytes_ = 0;
};

class StandardsSnapshot {
 public:
  // The two searched columns are also kept in ASCII lower case, since LIKE
  // folds only those letters.
  struct Row {
    std::string number, name, file;
    std::string number_folded, name_folded;
    bool number_null = false, name_null = false;
  };
  using ListScript = std::function<std::string(const std::vector<Row>& rows)>;

  // The process-wide snapshot of the table as it is now: the last one read
  // while the connection's data version is unchanged, else read anew (and
  // its full list made by full_list_script). Caller holds connection.lock(),
  // so the version read belongs to the rows read.
  static std::shared_ptr<const StandardsSnapshot> CurrentLocked(data::TFDConnection& connection,
                                                                const std::string& connection_name,
                                                                const std::string& query_name,
                                                                const ListScript& full_list_script);

  // False when the table lacks a searched column: only the statement can answer.
  bool mirrored() const { return mirrored_; }
  const std::shared_ptr<const std::string>& full_list() const { return full_list_; }
  // The rows the search statement selects for these keywords, in its order.
  std::vector<const Row*> Matches(const std::string& number_keyword, const std::string& name_keyword) const;
  // Scripts already made from this snapshot; they go with it when the data change.
  SharedResults& results() const { return results_; }
  const std::vector<Row>& rows() const { return rows_; }
  // The folded forms near matches work from (pages/near_matches.cpp): made
  // at the first near search of this snapshot, then shared by all.
  const NearIndex& near_index() const;

 private:
  void Read(const std::string& connection_name, const std::string& query_name);
  void Index();
  void IndexNumberTrigrams();
  // Rows whose folded number may hold the keyword (every one that does), in
  // order: those holding all its three-byte pieces, the rarest looked at
  // first; nothing for a keyword under three bytes.
  std::optional<std::vector<std::uint32_t>> NumberCandidates(const std::string& folded_keyword) const;

  data::TFDConnection::DataVersion version_;
  std::vector<Row> rows_;
  // The searched columns, folded: one scan of a column finds a keyword's rows.
  TextColumn numbers_, names_;
  // Each three-byte piece of the folded numbers to the rows holding it, in
  // row order: a search of one standard number looks at a handful of rows
  // instead of scanning 100,000.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> number_trigrams_;
  std::shared_ptr<const std::string> full_list_;
  bool mirrored_ = true;
  mutable SharedResults results_;
  mutable std::once_flag near_once_;
  mutable std::shared_ptr<const NearIndex> near_index_;
};
