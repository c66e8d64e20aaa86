// What the exported lists (标准清单, 查新记录) write alike: CSV text that a
// spreadsheet reads as text, and XLSX sheets whose rows go to files as
// they are written, so memory stays flat however long the list.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;

// One CSV field: a value a spreadsheet would read as a formula (leading
// '=', '+', '-', '@', tab or CR) gets a leading ', and a field holding a
// comma, quote, CR or LF is quoted with inner quotes doubled.
void AppendCsvField(std::string& out, std::string_view value);

// CSV written to fd as it goes: UTF-8 with BOM, the header row first, CRLF
// line ends. Throws std::system_error when a write fails.
class CsvOut {
 public:
  CsvOut(int fd, std::initializer_list<std::string_view> header);
  void Row(std::initializer_list<std::string_view> fields);
  // Writes what is still buffered.
  void Finish();

 private:
  int fd_;
  std::string buffer_;
};

// Makes a new private file at `path`, hands its descriptor to write(fd)
// and closes it, reporting a failed close (a full disk may show there last).
void WriteNewFile(const std::string& path, const std::function<void(int fd)>& write);

// Text cut to what one spreadsheet cell holds (32,767 UTF-16 units),
// never inside a character.
std::string_view CutToCell(std::string_view text);

struct XlsxColumn {
  const char* title;
  double width;
};

// One worksheet in a new workbook at `path`, its header row bold and
// frozen; libxlsxwriter keeps row data in files under `tmpdir`. Throws
// std::runtime_error when the workbook cannot be written.
class XlsxSheet {
 public:
  XlsxSheet(const std::string& path, const std::string& tmpdir, const char* sheet_name,
            const std::vector<XlsxColumn>& columns);
  ~XlsxSheet();  // closes an unfinished workbook too
  XlsxSheet(const XlsxSheet&) = delete;
  XlsxSheet& operator=(const XlsxSheet&) = delete;

  // Starts the next row below the header; throws when the sheet is full.
  void NextRow();
  void Number(int column, double value);
  // Text cells only: "001" or "GB/T 1.1-2020" must never become a number or date.
  void Text(int column, std::string_view text);
  // Sets the filter over the rows and closes the workbook; returns the rows written.
  long long Finish();

 private:
  // Owned also while the constructor may still throw.
  struct CloseBook {
    void operator()(lxw_workbook* book) const;
  };
  std::unique_ptr<lxw_workbook, CloseBook> book_;
  lxw_worksheet* sheet_ = nullptr;
  int columns_;
  unsigned row_ = 0;
  std::string buffer_;  // the cell's text with its terminating NUL
};
