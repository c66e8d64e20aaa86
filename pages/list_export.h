// The 标准清单 as files a spreadsheet opens: CSV and XLSX.
#pragma once

#include <string>
#include <string_view>

// One CSV field: a value a spreadsheet would read as a formula (leading
// '=', '+', '-', '@', tab or CR) gets a leading ', and a field holding a
// comma, quote, CR or LF is quoted with inner quotes doubled.
void AppendCsvField(std::string& out, std::string_view value);

// UTF-8 with BOM, a header row, CRLF line ends, written to fd as it goes.
// Returns the number of rows; throws std::system_error when a write fails.
long long WriteListCsv(int fd, const std::string& number_keyword, const std::string& name_keyword);

// Text cut to what one spreadsheet cell holds (32,767 UTF-16 units),
// never inside a character.
std::string_view CutToCell(std::string_view text);

// An XLSX workbook at `path`; libxlsxwriter keeps its row data in files
// under `tmpdir`, so memory stays flat however many rows there are. Throws
// std::runtime_error when the workbook cannot be written.
long long WriteListXlsx(const std::string& path, const std::string& tmpdir, const std::string& number_keyword,
                        const std::string& name_keyword);
