#include "pages/list_export.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "pages/standards_list.h"

namespace {

constexpr std::size_t kCellUnits = 32767;
constexpr std::size_t kFlushAt = 1 << 20;

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "CSV export");
    done += static_cast<std::size_t>(n);
  }
}

void AppendCsvRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    AppendCsvField(out, field);
  }
  out += "\r\n";
}

void Check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(std::string("XLSX export: ") + what + ": " + lxw_strerror(error));
}

// Text cells only: "001" or "GB/T 1.1-2020" must never become a number or date.
void WriteText(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text, std::string& buffer) {
  if (text.empty()) return;
  buffer.assign(CutToCell(text));
  Check(worksheet_write_string(sheet, row, col, buffer.c_str(), nullptr), "cell");
}

void WriteXlsxHeader(lxw_workbook* book, lxw_worksheet* sheet) {
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  const char* const titles[] = {"序号", "标准号", "标准名称", "使用部门", "文件名称"};
  const double widths[] = {8, 24, 60, 14, 40};
  for (lxw_col_t col = 0; col < 5; ++col) {
    Check(worksheet_set_column(sheet, col, col, widths[col], nullptr), "column width");
    Check(worksheet_write_string(sheet, 0, col, titles[col], bold), "header");
  }
  worksheet_freeze_panes(sheet, 1, 0);
}

// Closes (and frees) the workbook once, also when writing rows failed.
struct BookCloser {
  lxw_workbook* book;
  ~BookCloser() {
    if (book) workbook_close(book);
  }
  lxw_error Close() {
    lxw_error error = workbook_close(book);
    book = nullptr;
    return error;
  }
};

// A plain scan: find_first_of calls memchr once per character, which
// dominated the export.
bool NeedsQuotes(std::string_view value) {
  for (char c : value)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

}  // namespace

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

long long WriteListCsv(int fd, const std::string& a, const std::string& b) {
  std::string buffer = "\xEF\xBB\xBF";
  buffer.reserve(kFlushAt + 64 * 1024);
  AppendCsvRow(buffer, {"序号", "标准号", "标准名称", "使用部门", "文件名称"});
  long long count = 0;
  ForEachListRow(a, b, [&](const ListRow& row) {
    char no[24];
    const auto end = std::to_chars(no, no + sizeof no, ++count).ptr;
    AppendCsvRow(buffer, {std::string_view(no, end - no), row.number, row.name, row.department, row.file});
    if (buffer.size() >= kFlushAt) {
      WriteAll(fd, buffer);
      buffer.clear();
    }
  });
  WriteAll(fd, buffer);
  return count;
}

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

long long WriteListXlsx(const std::string& path, const std::string& tmpdir, const std::string& a,
                        const std::string& b) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = const_cast<char*>(tmpdir.c_str());
  BookCloser closer{workbook_new_opt(path.c_str(), &options)};
  if (!closer.book) throw std::runtime_error("XLSX export: cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(closer.book, "标准清单");
  if (!sheet) throw std::runtime_error("XLSX export: cannot add the worksheet");
  WriteXlsxHeader(closer.book, sheet);
  lxw_row_t row = 0;
  std::string buffer;  // the cell's text with its terminating NUL
  ForEachListRow(a, b, [&](const ListRow& r) {
    if (row + 1 >= LXW_ROW_MAX) throw std::runtime_error("XLSX export: more rows than a worksheet holds");
    ++row;
    Check(worksheet_write_number(sheet, row, 0, static_cast<double>(row), nullptr), "cell");
    WriteText(sheet, row, 1, r.number, buffer);
    WriteText(sheet, row, 2, r.name, buffer);
    WriteText(sheet, row, 3, r.department, buffer);
    WriteText(sheet, row, 4, r.file, buffer);
  });
  Check(worksheet_autofilter(sheet, 0, 0, row, 4), "autofilter");
  Check(closer.Close(), "close");
  return row;
}
