// The 标准清单: every row that the search selects for two keywords, in the
// search's order, as a printable page and as spreadsheet files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Views of the current row's values, valid during the visit only.
struct ListRow {
  std::string_view number, name, department, file;
};

// Runs the search's own statement and hands over each row (NULL as empty).
// Rows stream: nothing but the current row is held, and nothing is copied.
void ForEachListRow(const std::string& number_keyword, const std::string& name_keyword,
                    const std::function<void(const ListRow&)>& visit);

// The standalone list page; `date` is YYYY-MM-DD, `print` opens the print
// dialog once the page has loaded.
std::string ListPage(const std::string& number_keyword, const std::string& name_keyword, bool print,
                     const std::string& date);

// "?number=..&name=.." for links that make the same list.
std::string ListQuery(const std::string& number_keyword, const std::string& name_keyword);
