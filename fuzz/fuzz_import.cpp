// A file sent to 导入 is read within the limits or refused; never a crash,
// never more rows or columns than the limits, and every cell UTF-8. The
// first byte chooses CSV or XLSX.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pages/import_file.h"
#include "util/utf8.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool csv = data[0] & 1;
  try {
    const imports::Sheet sheet = imports::ReadSpreadsheet(csv ? "a.csv" : "a.xlsx", bytes);
    Check(sheet.headers.size() <= imports::kMaxColumns, "headers within the column limit");
    Check(sheet.rows.size() <= imports::kMaxRows, "rows within the row limit");
    for (const auto& row : sheet.rows) {
      Check(row.cells.size() <= imports::kMaxColumns, "cells within the column limit");
      if (csv)
        for (const auto& cell : row.cells) Check(util::ValidUtf8(cell.text), "CSV cells are UTF-8");
    }
  } catch (const imports::Refused& e) {
    Check(*e.what() != '\0', "a refusal says why");
  }
  return 0;
}
