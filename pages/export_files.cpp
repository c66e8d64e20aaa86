/*
 * Writes exports as CSV or XLSX. CSV rows are built in a buffer that starts with a UTF-8 BOM and
 * is written to a file descriptor in large blocks. Fields are quoted when needed, and fields that
 * begin like a formula get a leading apostrophe. WriteNewFile opens a file that must not exist yet
 * and hands its descriptor to a writer. XlsxSheet writes a bold header row and then data rows
 * through libxlsxwriter in constant-memory mode, which requires rows to be written in order. Cells
 * are cut so they hold at most kCellUnits UTF-16 units.
 */
#include "pages/export_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

// The most UTF-16 units CutToCell lets into one cell.
constexpr std::size_t kCellUnits = 32767;
constexpr std::size_t kFlushAt = 1 << 20;

// Loops because write may store only part of the data, retries on EINTR, and throws on any other
// error.
void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "CSV export");
    done += static_cast<std::size_t>(n);
  }
}

// Fields are separated by commas and each row ends with CRLF.
void AppendCsvRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    AppendCsvField(out, field);
  }
  out += "\r\n";
}

// A plain scan: find_first_of calls memchr once per character, which
// dominated the export.
bool NeedsQuotes(std::string_view value) {
  for (char c : value)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

void Check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(std::string("XLSX export: ") + what + ": " + lxw_strerror(error));
}

}  // namespace

// For example, =SUM(A1) becomes '=SUM(A1), -1,5 becomes "'-1,5", and a"b becomes "a""b". The
// apostrophe goes inside the quotes.
void AppendCsvField(std::string& out, std::string_view value) {
  const char first = value.empty() ? '\0' : value.front();
  const bool formula = first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
  const bool quoted = NeedsQuotes(value);
  if (quoted) out += '"';
  if (formula) out += '\'';
  if (!quoted) {
    out += value;
    return;
  }
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The reserve leaves room above kFlushAt, so the row that crosses the threshold usually fits
// without reallocation.
CsvOut::CsvOut(int fd, std::initializer_list<std::string_view> header) : fd_(fd), buffer_("\xEF\xBB\xBF") {
  buffer_.reserve(kFlushAt + 64 * 1024);
  AppendCsvRow(buffer_, header);
}

// Once the buffer reaches kFlushAt it is written and emptied, and smaller remainders wait for
// Finish.
void CsvOut::Row(std::initializer_list<std::string_view> fields) {
  AppendCsvRow(buffer_, fields);
  if (buffer_.size() >= kFlushAt) Finish();
}

void CsvOut::Finish() {
  WriteAll(fd_, buffer_);
  buffer_.clear();
}

// O_EXCL makes the open fail if the path already exists, and the file is created readable only by
// its owner. If write throws, the descriptor is closed and the exception passed on. A failed close
// is reported too, since buffered data may not have been stored.
void WriteNewFile(const std::string& path, const std::function<void(int fd)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "export file");
  try {
    write(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "export file");
}

// Lead bytes below 0x80, 0xE0 and 0xF0 mean sequences of 1, 2 and 3 bytes; higher lead bytes mean
// 4 bytes, which count as two UTF-16 units. For example, 32766 'a' followed by one 4-byte
// character gives 32768 units, so the text is cut to the 32766 bytes before that character.
std::string_view CutToCell(std::string_view text) {
  if (text.size() <= kCellUnits) return text;  // bytes >= UTF-16 units
  std::size_t units = 0, i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t needs = length == 4 ? 2 : 1;
    if (units + needs > kCellUnits) break;
    units += needs;
    i += length;
  }
  return text.substr(0, std::min(i, text.size()));
}

XlsxSheet::XlsxSheet(const std::string& path, const std::string& tmpdir, const char* sheet_name,
                     const std::vector<XlsxColumn>& columns)
    : columns_(static_cast<int>(columns.size())) {
  // Constant-memory mode writes each row to files in tmpdir as it goes, so rows and cells must
  // come in order.
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = const_cast<char*>(tmpdir.c_str());
  book_.reset(workbook_new_opt(path.c_str(), &options));
  if (!book_) throw std::runtime_error("XLSX export: cannot create the workbook");
  sheet_ = workbook_add_worksheet(book_.get(), sheet_name);
  if (!sheet_) throw std::runtime_error("XLSX export: cannot add the worksheet");
  lxw_format* bold = workbook_add_format(book_.get());
  format_set_bold(bold);
  for (lxw_col_t col = 0; col < columns.size(); ++col) {
    Check(worksheet_set_column(sheet_, col, col, columns[col].width, nullptr), "column width");
    Check(worksheet_write_string(sheet_, 0, col, columns[col].title, bold), "header");
  }
  // Freezes the pane below row 0, so the header stays in view while scrolling.
  worksheet_freeze_panes(sheet_, 1, 0);
}

XlsxSheet::~XlsxSheet() = default;

void XlsxSheet::CloseBook::operator()(lxw_workbook* book) const { workbook_close(book); }

// Throws rather than step past the last row the worksheet format holds.
void XlsxSheet::NextRow() {
  if (row_ + 1 >= LXW_ROW_MAX) throw std::runtime_error("XLSX export: more rows than a worksheet holds");
  ++row_;
}

void XlsxSheet::Number(int column, double value) {
  Check(worksheet_write_number(sheet_, row_, static_cast<lxw_col_t>(column), value, nullptr), "cell");
}

// Empty text writes nothing, so the cell stays blank. The cut text is copied into buffer_ because
// the library needs a NUL-terminated string.
void XlsxSheet::Text(int column, std::string_view text) {
  if (text.empty()) return;
  buffer_.assign(CutToCell(text));
  Check(worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(column), buffer_.c_str(), nullptr), "cell");
}

// The autofilter covers the header and every row up to row_. The book is released before closing
// so the CloseBook deleter does not close it a second time. The function returns row_, the last
// row's index.
long long XlsxSheet::Finish() {
  Check(worksheet_autofilter(sheet_, 0, 0, row_, static_cast<lxw_col_t>(columns_ - 1)), "autofilter");
  const lxw_error error = workbook_close(book_.release());
  Check(error, "close");
  return row_;
}
