// Reading a spreadsheet the laboratory kept (CSV or XLSX) into rows of
// text, within limits that a hostile file cannot get past: it is refused
// with a message in the staff's words instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imports {

// Limits; the texts that refuse a file name them.
inline constexpr std::size_t kMaxFileBytes = 20u << 20;        // the upload itself
inline constexpr std::size_t kMaxRows = 50000;                 // data rows
inline constexpr std::size_t kMaxColumns = 64;
inline constexpr std::size_t kMaxEntryBytes = 64u << 20;       // one inflated part of an XLSX
inline constexpr std::size_t kMaxInflatedBytes = 128u << 20;   // all parts read together
inline constexpr std::size_t kMaxSharedStrings = 200000;
inline constexpr std::size_t kMaxSharedStringBytes = 32u << 20;

// Bodies of imports that may be held in memory at once, all sessions
// together: each upload holds its file (up to kMaxFileBytes) while it
// arrives and is read, so many at once could exhaust the memory.
inline constexpr std::size_t kMaxBodiesInFlight = 64u << 20;

// A process-wide allowance of bytes: uploads take their share before their
// body is read and give it back when done or broken off.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : free_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Held bytes, given back when it goes.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_;
    std::size_t bytes_;
  };

  // Nothing when the bytes are not free now.
  std::optional<Hold> Take(std::size_t bytes);

 private:
  std::atomic<std::size_t> free_;
};

// The budget of import uploads (kMaxBodiesInFlight).
BodyBudget& ImportBodies();

// A file that cannot be imported; what() is shown to the user as is.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A number in a cell of an XLSX sheet, kept apart from text so that a date
// column can read an Excel date serial.
struct Cell {
  std::string text;
  bool number = false;
};

struct SheetRow {
  std::size_t line = 0;  // the row's number in the file (1 = the header row for CSV)
  std::vector<Cell> cells;
};

struct Sheet {
  std::vector<std::string> headers;
  std::vector<SheetRow> rows;
};

// Without blanks at either end, the full-width space (U+3000) included.
std::string_view TrimBlanks(std::string_view text);

// Rows as read become the sheet: the header (the first row naming 标准号
// within the first few, titles above it left out), then the data; blank
// rows left out, the limits kept (throws Refused).
class SheetBuilder {
 public:
  void Add(std::size_t line, std::vector<Cell> cells);
  Sheet Take();

 private:
  static constexpr std::size_t kTitleRows = 5;  // rows read for the header before the first is taken
  Sheet sheet_;
  bool has_header_ = false;
  std::size_t rows_before_header_ = 0;
  std::vector<Cell> first_row_;
};

// By the name's extension (.csv or .xlsx, any case); throws Refused.
Sheet ReadSpreadsheet(const std::string& file_name, std::string_view bytes);
Sheet ReadCsv(std::string_view bytes);
Sheet ReadXlsx(std::string_view bytes);

// The text as UTF-8: a BOM dropped, valid UTF-8 kept (a view of the bytes),
// anything else read as GB18030 into `converted`; throws Refused when it is
// neither.
std::string_view CsvTextAsUtf8(std::string_view bytes, std::string& converted);

}  // namespace imports
