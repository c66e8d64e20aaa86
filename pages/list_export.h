// The 标准清单 as files a spreadsheet opens: CSV and XLSX, with each
// standard's status in the last column.
#pragma once

#include <string>

#include "pages/export_files.h"
#include "pages/standards_list.h"

// UTF-8 with BOM, a header row, CRLF line ends, written to fd as it goes.
// Returns the number of rows; throws std::system_error when a write fails.
long long WriteListCsv(int fd, const ListSelection& selection);

// An XLSX workbook at `path`; libxlsxwriter keeps its row data in files
// under `tmpdir`, so memory stays flat however many rows there are. Throws
// std::runtime_error when the workbook cannot be written.
long long WriteListXlsx(const std::string& path, const std::string& tmpdir, const ListSelection& selection);
