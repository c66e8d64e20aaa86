#include "pages/near_matches.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "util/ascii.h"
#include "util/utf8.h"

namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IgnoredInNumbers(char c) { return IsBlank(c) || c == '/' || c == '-' || c == '.' || c == '_'; }

// Four bytes of a folded number: numbers are short and alike ("gbt1..."),
// so three would leave hundreds of rows to a piece, four a handful.
constexpr std::size_t kPiece = 4;

std::uint32_t Piece(const char* p) {
  std::uint32_t piece;
  std::memcpy(&piece, p, kPiece);
  return piece;
}

// The character beyond ASCII that starts at text[at], and its length; 0
// for ASCII and for a byte that starts no well-formed sequence. A character
// of a word is found at a character's start in any name that holds it.
std::pair<std::uint32_t, std::size_t> WideCharacter(std::string_view text, std::size_t at) {
  const std::size_t length = util::Utf8SequenceLength(text, at);
  if (length <= 1) return {0, 1};
  std::uint32_t code = static_cast<unsigned char>(text[at]) & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  return {code, length};
}

template <typename Visit>
void ForEachWideCharacter(std::string_view text, const Visit& visit) {
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = WideCharacter(text, at);
    if (code) visit(code);
    at += length;
  }
}

}  // namespace

std::string FoldText(std::string_view text) {
  std::string out;
  if (IsAscii(text)) {
    out.assign(text);  // NFKC leaves ASCII as it is
  } else {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to fold");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status)) {
      icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
      nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                          status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("NFKC: ") + u_errorName(status));
  }
  for (char& c : out) c = util::ToLowerAscii(c);
  return out;
}

std::string FoldNumber(std::string_view number) {
  std::string folded = FoldText(number);
  std::erase_if(folded, IgnoredInNumbers);
  return folded;
}

std::vector<std::string> NameWords(std::string_view keyword) {
  const std::string folded = FoldText(keyword);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < folded.size();) {
    if (IsBlank(folded[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < folded.size() && !IsBlank(folded[end])) ++end;
    words.push_back(folded.substr(at, end - at));
    at = end;
  }
  return words;
}

NearIndex::NearIndex(const std::vector<StandardsSnapshot::Row>& rows) {
  if (rows.size() >= UINT32_MAX) throw std::length_error("too many rows for near matches");
  for (const auto& row : rows) {
    numbers_.Add(FoldNumber(row.number));
    names_.Add(FoldText(row.name));
  }
  IndexNumberPieces();
  IndexNameCharacters();
}

// Counted first, then placed: two passes over the names, no sorting.
void NearIndex::IndexNameCharacters() {
  std::vector<std::uint32_t> count(0x110000, 0), last(0x110000, UINT32_MAX);
  const auto row_count = static_cast<std::uint32_t>(names_.rows());
  auto each = [&](const auto& visit) {
    std::fill(last.begin(), last.end(), UINT32_MAX);
    for (std::uint32_t row = 0; row < row_count; ++row)
      ForEachWideCharacter(names_.Row(row), [&](std::uint32_t code) {
        if (last[code] != row) visit(code, row);
        last[code] = row;
      });
  };
  each([&](std::uint32_t code, std::uint32_t) { ++count[code]; });
  std::uint32_t total = 0;
  for (std::uint32_t code = 0; code < count.size(); ++code) {
    if (!count[code]) continue;
    name_chars_.push_back(code);
    name_char_starts_.push_back(total);
    total += std::exchange(count[code], total);  // from here on: where its next row goes
  }
  name_char_starts_.push_back(total);
  rows_of_name_char_.resize(total);
  each([&](std::uint32_t code, std::uint32_t row) { rows_of_name_char_[count[code]++] = row; });
}

// Sorting (piece, row) pairs once gives each piece's rows in row order, in
// three flat arrays rather than a hash table of small vectors.
void NearIndex::IndexNumberPieces() {
  std::vector<std::uint64_t> pairs;
  pairs.reserve(numbers_.bytes());
  const auto row_count = static_cast<std::uint32_t>(numbers_.rows());
  for (std::uint32_t row = 0; row < row_count; ++row) {
    const std::string_view number = numbers_.Row(row);
    for (std::size_t i = 0; i + kPiece <= number.size(); ++i)
      pairs.push_back(static_cast<std::uint64_t>(Piece(number.data() + i)) << 32 | row);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  rows_of_piece_.reserve(pairs.size());
  for (const std::uint64_t pair : pairs) {
    const auto piece = static_cast<std::uint32_t>(pair >> 32);
    if (pieces_.empty() || pieces_.back() != piece) {
      pieces_.push_back(piece);
      piece_starts_.push_back(static_cast<std::uint32_t>(rows_of_piece_.size()));
    }
    rows_of_piece_.push_back(static_cast<std::uint32_t>(pair));
  }
  piece_starts_.push_back(static_cast<std::uint32_t>(rows_of_piece_.size()));
}

// Only the rows holding the keyword's rarest pieces are looked at; a
// keyword shorter than a piece scans the column.
std::vector<std::uint32_t> NearIndex::NumberRows(const std::string& keyword) const {
  std::vector<std::uint32_t> rows;
  if (keyword.size() < kPiece) {
    numbers_.ForEachRowHolding(keyword, [&](std::size_t row) { rows.push_back(static_cast<std::uint32_t>(row)); });
    return rows;
  }
  std::vector<Span> spans;
  for (std::size_t i = 0; i + kPiece <= keyword.size(); ++i) {
    const auto it = std::lower_bound(pieces_.begin(), pieces_.end(), Piece(keyword.data() + i));
    if (it == pieces_.end() || *it != Piece(keyword.data() + i)) return rows;
    const auto p = static_cast<std::size_t>(it - pieces_.begin());
    spans.push_back({piece_starts_[p], piece_starts_[p + 1]});
  }
  for (std::uint32_t row : RowsInRarest(rows_of_piece_, std::move(spans)))
    if (numbers_.Row(row).find(keyword) != std::string_view::npos) rows.push_back(row);
  return rows;
}

// The rows in each of the three shortest lists, met shortest first: few
// rows are then read whole.
std::vector<std::uint32_t> NearIndex::RowsInRarest(const std::vector<std::uint32_t>& postings,
                                                   std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.size() < b.size(); });
  const std::uint32_t* data = postings.data();
  std::vector<std::uint32_t> rows(data + spans[0].first, data + spans[0].last);
  // Meeting a longer list costs more than reading a few short rows whole.
  for (std::size_t k = 1; k < spans.size() && k < 3 && rows.size() > 64; ++k)
    rows = IntersectRows(rows, std::span(data + spans[k].first, spans[k].size()));
  return rows;
}

bool NearIndex::NameHolds(std::uint32_t row, const std::vector<std::string>& words) const {
  const std::string_view name = names_.Row(row);
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& word) { return name.find(word) != std::string_view::npos; });
}

// The rows of each word's rarest character beyond ASCII (none for plain
// ASCII words); false when a word holds a character no name holds.
bool NearIndex::RarestNameCharacters(const std::vector<std::string>& words, std::vector<Span>& rarest) const {
  rarest.clear();
  for (const auto& word : words) {
    Span word_rarest;
    bool missing = false;
    ForEachWideCharacter(word, [&](std::uint32_t code) {
      const auto it = std::lower_bound(name_chars_.begin(), name_chars_.end(), code);
      if (it == name_chars_.end() || *it != code) {
        missing = true;
        return;
      }
      const auto i = static_cast<std::size_t>(it - name_chars_.begin());
      const Span rows{name_char_starts_[i], name_char_starts_[i + 1]};
      if (!word_rarest.size() || rows.size() < word_rarest.size()) word_rarest = rows;
    });
    if (missing) return false;
    if (word_rarest.size()) rarest.push_back(word_rarest);
  }
  return true;
}

// The rows holding the rarest character of every word that has one beyond
// ASCII; else the column is scanned for the longest word, most likely the
// rarest. The words are then looked for in the rows found.
std::vector<std::uint32_t> NearIndex::NameRows(const std::vector<std::string>& words) const {
  std::vector<std::uint32_t> rows;
  std::vector<Span> rarest;
  if (!RarestNameCharacters(words, rarest)) return rows;
  if (!rarest.empty()) {
    for (std::uint32_t row : RowsInRarest(rows_of_name_char_, std::move(rarest)))
      if (NameHolds(row, words)) rows.push_back(row);
    return rows;
  }
  const std::string& longest =
      *std::max_element(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  names_.ForEachRowHolding(longest, [&](std::size_t row) {
    if (NameHolds(static_cast<std::uint32_t>(row), words)) rows.push_back(static_cast<std::uint32_t>(row));
  });
  return rows;
}

void NearIndex::Rank(std::vector<std::uint32_t>& rows, const std::string& keyword) const {
  auto key = [&](std::uint32_t row) {
    const std::string_view number = numbers_.Row(row);
    return std::make_tuple(!number.starts_with(keyword), number.size(), row);
  };
  std::sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
}

std::vector<std::uint32_t> NearIndex::Find(std::string_view number_keyword, std::string_view name_keyword) const {
  const std::string number = FoldNumber(number_keyword);
  const std::vector<std::string> words = NameWords(name_keyword);
  auto holds_row_end = [](const std::string& s) { return s.find(TextColumn::kRowEnd) != std::string::npos; };
  if ((number_keyword.empty() && name_keyword.empty()) || (!number_keyword.empty() && number.empty()) ||
      (!name_keyword.empty() && words.empty()) || holds_row_end(number) ||
      std::any_of(words.begin(), words.end(), holds_row_end))
    return {};
  if (number.empty()) return NameRows(words);
  std::vector<std::uint32_t> rows = NumberRows(number);
  if (!words.empty()) std::erase_if(rows, [&](std::uint32_t row) { return !NameHolds(row, words); });
  Rank(rows, number);
  return rows;
}

const NearIndex& StandardsSnapshot::near_index() const {
  std::call_once(near_once_, [this] { near_index_ = std::make_shared<const NearIndex>(rows_); });
  return *near_index_;
}

NearResult NearMatches(const StandardsSnapshot& snapshot, std::string_view number_keyword,
                       std::string_view name_keyword, std::size_t limit) {
  NearResult result;
  if (!snapshot.mirrored()) return result;
  const std::vector<std::uint32_t> rows = snapshot.near_index().Find(number_keyword, name_keyword);
  result.count = rows.size();
  result.rows.reserve(std::min(limit, rows.size()));
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) result.rows.push_back(&snapshot.rows()[rows[i]]);
  return result;
}
