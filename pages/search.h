// The standards search: its statement, and the grid script built from the
// rows it returns.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "data/query.h"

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

// Line 2 of the search statement. Keywords never enter the text: they are
// bound as :a and :b, see SearchPattern.
std::string SearchFilterLine(const std::string& number_keyword, const std::string& name_keyword);

// "%keyword%" with '\', '%' and '_' escaped, so that the keyword is matched
// literally as a substring (with ESCAPE '\').
std::string SearchPattern(std::string_view keyword);

// Closes the query and gives it the two-line statement and its values.
void PrepareSearch(data::TFDQuery& query, const std::string& number_keyword,
                   const std::string& name_keyword);

// The grid script of every row that the prepared query selects. Rows are
// read once per change of the data and matched in memory, as LIKE matches
// them; the full list (both keywords empty) is one shared script. A table
// that lacks a searched column runs the prepared statement itself.
std::shared_ptr<const std::string> RunSearch(data::TFDQuery& query, const std::string& number_keyword,
                                             const std::string& name_keyword);

// The row objects' array followed by the fixed grid configuration.
void AppendRowObject(std::string& out, long long number, std::string_view standard_number,
                     std::string_view standard_name, std::string_view file_name);
std::string_view GridScriptTail();
