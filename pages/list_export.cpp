/*
 * Writes the rows that ForEachListRow yields for a selection, numbered from 1, either as CSV to a
 * file descriptor or into an XLSX sheet. Both writers read ListStatuses once before walking the
 * rows. The CSV writer returns the count it numbered, and the XLSX writer returns what
 * sheet.Finish() gives.
 */
#include "pages/list_export.h"

#include <charconv>

namespace {

const std::initializer_list<std::string_view> kHeader = {"序号", "标准号", "标准名称", "使用部门", "文件名称",
                                                             "状态"};

}  // namespace

long long WriteListCsv(int fd, const ListSelection& selection) {
  const ListStatuses statuses = ListStatuses::Read();
  CsvOut out(fd, kHeader);
  long long count = 0;
  ForEachListRow(selection, statuses, [&](const ListRow& row) {
    char no[24];
    // to_chars writes no terminator, and ptr marks where the digits stop. For a count of 12 the
    // view covers just the two bytes "12", and 24 bytes hold any long long.
    const auto end = std::to_chars(no, no + sizeof no, ++count).ptr;
    out.Row({std::string_view(no, end - no), row.number, row.name, row.department, row.file, row.status});
  });
  out.Finish();
  return count;
}

long long WriteListXlsx(const std::string& path, const std::string& tmpdir, const ListSelection& selection) {
  const ListStatuses statuses = ListStatuses::Read();
  XlsxSheet sheet(path, tmpdir, "标准清单",
                  {{"序号", 8}, {"标准号", 24}, {"标准名称", 60}, {"使用部门", 14}, {"文件名称", 40}, {"状态", 10}});
  long long count = 0;
  ForEachListRow(selection, statuses, [&](const ListRow& r) {
    sheet.NextRow();
    sheet.Number(0, static_cast<double>(++count));
    int column = 1;
    for (std::string_view text : {r.number, r.name, r.department, r.file, r.status}) sheet.Text(column++, text);
  });
  return sheet.Finish();
}
