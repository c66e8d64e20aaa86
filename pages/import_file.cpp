/*
 * Turns the bytes of an uploaded CSV or XLSX into a Sheet of header names and data rows, and
 * throws Refused for whatever breaks a limit. ReadSpreadsheet picks the reader by extension.
 * ReadCsv converts the text to UTF-8, splits it into fields and records, and feeds each record
 * with its starting line to a SheetBuilder. The SheetBuilder finds the header, drops blank rows
 * and counts the data rows. BodyBudget is a separate lock-free counter that import uploads draw on
 * before their bodies are held in memory.
 */
#include "pages/import_file.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "util/utf8.h"

namespace imports {

std::string_view TrimBlanks(std::string_view text) {
  // ASCII blanks and the full-width space U+3000 that Chinese input leaves.
  constexpr std::string_view wide = "\xE3\x80\x80", narrow = " \t\r\n";
  // Repeats until a pass removes nothing, since ASCII and full-width blanks may alternate: a
  // leading space, then U+3000, then a tab all go.
  for (bool again = true; again;) {
    again = false;
    while (!text.empty() && narrow.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
      again = true;
    }
    while (!text.empty() && narrow.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
      again = true;
    }
    if (text.ends_with(wide)) text.remove_suffix(wide.size()), again = true;
    if (text.starts_with(wide)) text.remove_prefix(wide.size()), again = true;
  }
  return text;
}

namespace {

bool Blank(const std::vector<Cell>& cells) {
  // A row with no cells at all also counts as blank.
  return std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return TrimBlanks(c.text).empty(); });
}

}  // namespace


namespace {

bool NamesNumber(const std::vector<Cell>& cells) {
  return std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return TrimBlanks(c.text) == "标准号"; });
}

}  // namespace

void SheetBuilder::Add(std::size_t line, std::vector<Cell> cells) {
  // The width is checked before blank rows are skipped, so even a row of empty cells wider than
  // kMaxColumns refuses the file.
  if (cells.size() > kMaxColumns) throw Refused(fmt::format("第 {} 行超过 {} 列，文件不能导入。", line, kMaxColumns));
  if (Blank(cells)) return;
  if (!has_header_) {
    // A sheet often opens with a title: the header is the first row that
    // names 标准号, among the first few; else the first, to be refused.
    if (!NamesNumber(cells) && ++rows_before_header_ <= kTitleRows) {
      if (first_row_.empty()) first_row_ = std::move(cells);
      return;
    }
    // Reached when the row names 标准号 or the title rows ran out. In the latter case the first row
    // becomes the header, and MatchColumns then refuses it for lacking 标准号.
    if (!NamesNumber(cells)) cells = std::move(first_row_);
    for (auto& cell : cells) sheet_.headers.emplace_back(TrimBlanks(cell.text));
    has_header_ = true;
    return;
  }
  // Only rows after the header count toward kMaxRows.
  if (sheet_.rows.size() >= kMaxRows) throw Refused(fmt::format("文件超过 {} 行数据，请分成几个文件导入。", kMaxRows));
  sheet_.rows.push_back({line, std::move(cells)});
}

Sheet SheetBuilder::Take() {
  // A file of at most five non-blank rows, none naming 标准号, still gets its first row as header
  // here.
  if (!has_header_ && !first_row_.empty()) {
    for (auto& cell : first_row_) sheet_.headers.emplace_back(TrimBlanks(cell.text));
    has_header_ = true;
  }
  if (!has_header_) throw Refused("文件是空的：没有表头行。");
  return std::move(sheet_);
}

std::string_view CsvTextAsUtf8(std::string_view bytes, std::string& converted) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Valid UTF-8 is returned as a view into bytes; only otherwise does converted own the text. The
  // caller must keep both alive while the view is used.
  if (util::ValidUtf8(bytes)) return bytes;
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Refused("服务器不能转换 GB18030 编码，请将文件另存为 UTF-8 编码的 CSV。");
  // Closes the converter on every exit, the throw below included.
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  std::string& out = converted;
  out.assign(bytes.size() * 2 + 16, '\0');
  // POSIX iconv takes a non-const char**; the input is only read through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* to = out.data();
  std::size_t out_left = out.size();
  // GB18030 takes at most 2 output bytes per input byte (4 in, up to 4 out; 2 in, 3 out).
  if (iconv(cd, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
    throw Refused("文件的编码无法识别：既不是 UTF-8 也不是 GB18030。请在 Excel 中另存为“CSV UTF-8”后再导入。");
  // out_left is the unused tail of the buffer, so this keeps just what iconv wrote.
  out.resize(out.size() - out_left);
  return out;
}

namespace {

using Stops = std::array<bool, 256>;

constexpr Stops StopsAt(std::string_view chars) {
  Stops stops{};
  // Indexes by unsigned char, so bytes above 0x7F, as in UTF-8, map to 128..255 instead of
  // negative positions.
  for (const char c : chars) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}

// Inside quotes, only a quote or LF interrupts a run. Outside, a comma, quote, LF, CR or NUL does;
// the NUL needs the explicit length because a string literal ends at it.
constexpr Stops kQuotedStops = StopsAt("\"\n"), kPlainStops = StopsAt(std::string_view(",\"\n\r\0", 5));

// Appends text[at] and the characters after it up to the next of `stops`, at
// once (a file is mostly such runs); returns the index of the last appended.
std::size_t AppendRun(std::string& field, std::string_view text, std::size_t at, const Stops& stops) {
  // text[at] is appended even when it is a stop, which keeps a quote inside an unquoted field as
  // text. Returning end - 1 lets the caller's ++i land on the stop.
  std::size_t end = at + 1;
  while (end < text.size() && !stops[static_cast<unsigned char>(text[end])]) ++end;
  field.append(text, at, end - at);
  return end - 1;
}

}  // namespace

Sheet ReadCsv(std::string_view bytes) {
  std::string converted;
  const std::string_view text = CsvTextAsUtf8(bytes, converted);
  SheetBuilder builder;
  std::vector<Cell> cells;
  std::string field;
  bool quoted = false, was_quoted = false;
  std::size_t line = 1, record_line = 1;
  // Every CSV cell is text; number stays false.
  auto end_field = [&] {
    cells.push_back({std::move(field), false});
    field.clear();
    was_quoted = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote is one literal quote and a single one closes the quotes.
      // Text after the closing quote still joins the same field, so "ab"c reads as abc.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else if (c == '"') quoted = false;
      else if (c == '\n') field += c, ++line;
      else i = AppendRun(field, text, i, kQuotedStops);
    } else if (c == '"' && field.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      end_field();
    } else if (c == '\n' || c == '\r') {
      // CRLF, a lone CR and a lone LF each end one record and are counted as one line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_field();
      const std::size_t width = cells.size();
      builder.Add(record_line, std::move(cells));
      cells.clear();
      cells.reserve(width);  // the next row is most likely as wide
      // record_line is the line on which the next record starts, so a row's number points at its
      // first line even when quoted fields span several.
      record_line = ++line;
    } else if (c == '\0') {
      throw Refused(fmt::format("第 {} 行含有空字符，这不是文本文件。", line));
    } else {
      i = AppendRun(field, text, i, kPlainStops);
    }
    // Checked after each step, so a runaway field is stopped just past 1 MiB rather than at the
    // end of the file.
    if (field.size() > (1u << 20)) throw Refused(fmt::format("第 {} 行的一个单元格超过 1 MiB，文件不能导入。", line));
  }
  // An unclosed quote would swallow the rest of the file, so it is refused with the line where its
  // record began.
  if (quoted) throw Refused(fmt::format("第 {} 行的引号没有结束，文件不完整。", record_line));
  // Adds a last record that has no line end; was_quoted keeps a final empty quoted field. A file
  // ending in a line end adds nothing here.
  if (!field.empty() || !cells.empty() || was_quoted) {
    end_field();
    builder.Add(record_line, std::move(cells));
  }
  return builder.Take();
}

std::optional<BodyBudget::Hold> BodyBudget::Take(std::size_t bytes) {
  std::size_t free = free_.load();
  // On failure, compare_exchange_weak reloads free with the current value, so the test against
  // bytes is redone. It never waits for bytes to come back.
  do {
    if (bytes > free) return std::nullopt;
  } while (!free_.compare_exchange_weak(free, free - bytes));
  return Hold(this, bytes);
}

BodyBudget::Hold::~Hold() {
  // A moved-from Hold has no budget and gives nothing back, so the bytes return exactly once.
  if (budget_) budget_->free_ += bytes_;
}

BodyBudget& ImportBodies() {
  // Created once, on first use; 64 MiB holds three uploads at the 20 MiB limit at the same time.
  static BodyBudget budget(kMaxBodiesInFlight);
  return budget;
}

Sheet ReadSpreadsheet(const std::string& file_name, std::string_view bytes) {
  std::string lower = file_name;
  // Lowercases byte by byte, so .CSV and .Xlsx match; the cast to unsigned char keeps non-ASCII
  // bytes valid for tolower.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size is checked before the extension, so an oversized file is refused as too large
  // whatever its name.
  if (bytes.size() > kMaxFileBytes)
    throw Refused(fmt::format("文件超过 {} MiB，不能导入。", kMaxFileBytes >> 20));
  if (lower.ends_with(".csv")) return ReadCsv(bytes);
  if (lower.ends_with(".xlsx")) return ReadXlsx(bytes);
  throw Refused("只能导入 .xlsx 或 .csv 文件（旧的 .xls 请先在 Excel 中另存为 .xlsx）。");
}

}  // namespace imports
