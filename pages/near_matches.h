// Near matches: what staff find when the exact search finds nothing,
// because they typed a standard number the way they read it ("GBT1040",
// full-width "ＧＢ／Ｔ　１０４０") or a name as separate words. The exact
// search and its grid stay as they are; this answers beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pages/standards_snapshot.h"
#include "pages/text_column.h"

// Text in Unicode NFKC, so that full-width letters, digits, signs and the
// ideographic space read as their half-width forms; then letters A to Z in
// lower case. Ill-formed UTF-8 never fails: it comes out in some defined form.
std::string FoldText(std::string_view text);

// A standard number folded and without the blanks and signs people type
// differently: ' ', '/', '-', '.', '_' (and other ASCII white space).
std::string FoldNumber(std::string_view number);

// The words of a name keyword, folded; split on blanks, the full-width
// space included. Empty when the keyword holds no word.
std::vector<std::string> NameWords(std::string_view keyword);

// The folded forms of one snapshot's rows, made once for all near searches
// of that snapshot (see StandardsSnapshot::near_index).
class NearIndex {
 public:
  explicit NearIndex(const std::vector<StandardsSnapshot::Row>& rows);

  // Rows near both keywords (an empty keyword asks nothing), best first: a
  // folded number starting with the folded number keyword, then shorter
  // folded numbers, then the table's order. A keyword given that folds to
  // nothing finds nothing.
  std::vector<std::uint32_t> Find(std::string_view number_keyword, std::string_view name_keyword) const;

 private:
  // Rows between two places of a posting array.
  struct Span {
    std::size_t first = 0, last = 0;
    std::size_t size() const { return last - first; }
  };
  static std::vector<std::uint32_t> RowsInRarest(const std::vector<std::uint32_t>& postings, std::vector<Span> spans);
  void IndexNumberPieces();
  void IndexNameCharacters();
  bool RarestNameCharacters(const std::vector<std::string>& words, std::vector<Span>& rarest) const;
  std::vector<std::uint32_t> NumberRows(const std::string& folded_keyword) const;
  std::vector<std::uint32_t> NameRows(const std::vector<std::string>& words) const;
  bool NameHolds(std::uint32_t row, const std::vector<std::string>& words) const;
  void Rank(std::vector<std::uint32_t>& rows, const std::string& folded_keyword) const;

  TextColumn numbers_, names_;
  // Four-byte pieces of the folded numbers, sorted, and the rows holding
  // each (rows_of_piece_[piece_starts_[i]] up to the next), in row order.
  std::vector<std::uint32_t> pieces_, piece_starts_, rows_of_piece_;
  // The same for each character beyond ASCII in the folded names: a word of
  // Chinese looks only at the rows of its rarest character.
  std::vector<std::uint32_t> name_chars_, name_char_starts_, rows_of_name_char_;
};

// The near matches of the current snapshot for two keywords, best first.
struct NearResult {
  std::size_t count = 0;
  std::vector<const StandardsSnapshot::Row*> rows;  // the first `limit` of them
};
NearResult NearMatches(const StandardsSnapshot& snapshot, std::string_view number_keyword,
                       std::string_view name_keyword, std::size_t limit);
