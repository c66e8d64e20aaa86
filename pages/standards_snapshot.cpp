#include "pages/standards_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "data/query.h"
#include "util/ascii.h"

namespace {

std::mutex current_mutex;
std::shared_ptr<const StandardsSnapshot> current;

// LIKE '%keyword%' with the keyword taken literally, letters A to Z in
// either case: a substring of the lower-cased value.
bool Contains(const std::string& folded_value, const std::string& folded_keyword) {
  return folded_value.find(folded_keyword) != std::string::npos;
}

}  // namespace

std::shared_ptr<const StandardsSnapshot> StandardsSnapshot::CurrentLocked(data::TFDConnection& connection,
                                                                          const std::string& connection_name,
                                                                          const std::string& query_name,
                                                                          const ListScript& full_list_script) {
  const auto version = connection.DataVersionLocked();
  {
    std::lock_guard guard(current_mutex);
    if (current && current->version_ == version) return current;
  }
  auto fresh = std::make_shared<StandardsSnapshot>();
  fresh->version_ = version;
  fresh->Read(connection_name, query_name);
  fresh->Index();
  if (fresh->mirrored_) fresh->full_list_ = std::make_shared<const std::string>(full_list_script(fresh->rows_));
  std::lock_guard guard(current_mutex);
  current = fresh;
  return fresh;
}

// The same table and order as the search statement, without its filter.
void StandardsSnapshot::Read(const std::string& connection_name, const std::string& query_name) {
  data::TFDQuery all(query_name);
  all.ConnectionName = connection_name;
  all.SQL.Add("select * from bz");
  all.SQL.Add("");
  all.Open();
  if (all.Eof()) return;
  try {
    data::TField& number = all.FieldByName("标准号");
    data::TField& name = all.FieldByName("标准名称");
    data::TField& file = all.FieldByName("文件名称");
    for (; !all.Eof(); all.Next()) {
      Row row;
      row.number = number.AsString();
      row.name = name.AsString();
      row.file = file.AsString();
      row.number_null = number.IsNull();
      row.name_null = name.IsNull();
      row.number_folded = util::ToLowerAscii(row.number);
      row.name_folded = util::ToLowerAscii(row.name);
      rows_.push_back(std::move(row));
    }
  } catch (const data::Error&) {
    mirrored_ = false;  // a missing column fails only where a row is read
  }
}

void StandardsSnapshot::Index() {
  for (TextColumn* column : {&numbers_, &names_}) {
    const bool numbers = column == &numbers_;
    std::size_t size = 0;
    for (const auto& r : rows_) size += (numbers ? r.number_folded : r.name_folded).size() + 1;
    column->Reserve(size, rows_.size());
    for (const auto& r : rows_) column->Add(numbers ? r.number_folded : r.name_folded);
  }
  IndexNumberTrigrams();
}

namespace {

std::uint32_t Trigram(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 | static_cast<unsigned char>(p[2]);
}

}  // namespace

void StandardsSnapshot::IndexNumberTrigrams() {
  number_trigrams_.reserve(rows_.size() / 4 + 16);
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    const std::string& number = rows_[row].number_folded;
    for (std::size_t i = 0; i + 3 <= number.size(); ++i) {
      auto& rows = number_trigrams_[Trigram(number.data() + i)];
      // Rows are added in order, so a repeat within one number is the last.
      if (rows.empty() || rows.back() != row) rows.push_back(static_cast<std::uint32_t>(row));
    }
  }
}

namespace {

// Narrowing stops once checking each row left costs less: when they are few,
// or when the next list is so much longer that walking it would cost more.
constexpr std::size_t kFewCandidates = 8;
constexpr std::size_t kLongerList = 32;

}  // namespace

std::optional<std::vector<std::uint32_t>> StandardsSnapshot::NumberCandidates(const std::string& keyword) const {
  if (keyword.size() < 3) return std::nullopt;
  std::vector<const std::vector<std::uint32_t>*> lists;
  for (std::size_t i = 0; i + 3 <= keyword.size(); ++i) {
    const auto it = number_trigrams_.find(Trigram(keyword.data() + i));
    if (it == number_trigrams_.end()) return std::vector<std::uint32_t>{};
    lists.push_back(&it->second);
  }
  std::sort(lists.begin(), lists.end(), [](const auto* x, const auto* y) {
    return x->size() != y->size() ? x->size() < y->size() : x < y;
  });
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  std::vector<std::uint32_t> rows = *lists.front();
  for (std::size_t i = 1; i < lists.size() && rows.size() > kFewCandidates; ++i) {
    if (lists[i]->size() > rows.size() * kLongerList) break;
    rows = IntersectRows(rows, *lists[i]);
  }
  return rows;
}

std::vector<const StandardsSnapshot::Row*> StandardsSnapshot::Matches(const std::string& number_keyword,
                                                                      const std::string& name_keyword) const {
  const std::string a = util::ToLowerAscii(number_keyword), b = util::ToLowerAscii(name_keyword);
  auto keep = [&](const Row& r) {
    if (!a.empty() && (r.number_null || !Contains(r.number_folded, a))) return false;
    return b.empty() || (!r.name_null && Contains(r.name_folded, b));
  };
  std::vector<const Row*> matches;
  const std::string& first = a.empty() ? b : a;
  // A keyword holding the row end cannot be found by a scan: such keywords go row by row.
  const auto holds_row_end = [](const std::string& s) { return s.find(TextColumn::kRowEnd) != std::string::npos; };
  if (first.empty() || holds_row_end(first) || holds_row_end(b)) {
    for (const auto& r : rows_)
      if (keep(r)) matches.push_back(&r);
    return matches;
  }
  if (const auto candidates = a.empty() ? std::nullopt : NumberCandidates(a)) {
    for (std::uint32_t row : *candidates)
      if (keep(rows_[row])) matches.push_back(&rows_[row]);
    return matches;
  }
  // Only rows that hold the first keyword are looked at one by one.
  (a.empty() ? names_ : numbers_).ForEachRowHolding(first, [&](std::size_t row) {
    if (keep(rows_[row])) matches.push_back(&rows_[row]);
  });
  return matches;
}
