// Folded texts of one searched column laid end to end, so that one scan of
// the whole column finds a keyword's rows, and sorted lists of row numbers
// met against each other. Shared by the exact search and the near matches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where needle first occurs in text, or nullptr. Sixteen places at a time
// are tested on two of the needle's bytes (its second and last: for Chinese
// text the first is one of a few lead bytes) and only those are compared
// whole. A search that cannot use an index scans a whole column with this.
const char* FindBytes(const char* text, std::size_t size, std::string_view needle);

// The rows in both lists (each sorted), in order. Galloping through the
// longer list keeps a handful of rows against thousands cheap, and lists of
// like size are walked nearly in step, so the memory is read in order.
std::vector<std::uint32_t> IntersectRows(std::span<const std::uint32_t> few, std::span<const std::uint32_t> many);

class TextColumn {
 public:
  // Ends each row's text: no keyword that holds it is looked for here.
  static constexpr char kRowEnd = '\0';

  void Reserve(std::size_t bytes, std::size_t rows) {
    text_.reserve(bytes);
    starts_.reserve(rows + 1);
  }
  void Add(std::string_view folded) {
    if (starts_.empty()) starts_.push_back(0);
    text_ += folded;
    text_ += kRowEnd;
    starts_.push_back(text_.size());
  }
  std::size_t rows() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::size_t bytes() const { return text_.size(); }
  std::string_view Row(std::size_t row) const {
    return std::string_view(text_).substr(starts_[row], starts_[row + 1] - starts_[row] - 1);
  }

  // Calls f(row) once for each row holding the keyword, in row order.
  template <typename F>
  void ForEachRowHolding(std::string_view keyword, F&& f) const {
    const char* const text = text_.data();
    for (std::size_t at = 0; at < text_.size();) {
      const char* hit = FindBytes(text + at, text_.size() - at, keyword);
      if (!hit) break;
      const auto next = std::upper_bound(starts_.begin(), starts_.end(), static_cast<std::size_t>(hit - text));
      f(static_cast<std::size_t>(next - starts_.begin()) - 1);
      at = *next;
    }
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;  // one per row, then the end
};
