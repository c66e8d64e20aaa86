// The 标准清单: every row that the search selects for two keywords, in the
// search's order, with each standard's status, as a printable page and as
// spreadsheet files.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// Views of the current row's values, valid during the visit only.
struct ListRow {
  std::string_view number, name, department, file, status;
};

// What a list holds: the keywords as typed, and whether only the standards
// in force (现行) are listed.
struct ListSelection {
  std::string number, name;
  bool current_only = false;
};

// The stored statuses, read once before a list's rows stream. A standard
// without one is 现行. When our tables cannot be used, no status is known:
// every row's is empty, nothing is left out, and reason() says why.
class ListStatuses {
 public:
  static ListStatuses Read();
  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  std::string_view Of(std::string_view number) const;

 private:
  bool ready_ = false;
  std::string reason_;
  std::map<std::string, std::string, std::less<>> stored_;
};

// Runs the search's own statement and hands over each row (NULL as empty).
// Rows stream: nothing but the current row is held, and nothing is copied.
void ForEachListRow(const std::string& number_keyword, const std::string& name_keyword,
                    const std::function<void(const ListRow&)>& visit);
// The same with each row's status, leaving out those not in force when the
// selection asks so and the statuses are known.
void ForEachListRow(const ListSelection& selection, const ListStatuses& statuses,
                    const std::function<void(const ListRow&)>& visit);

// The standalone list page; `date` is YYYY-MM-DD, `print` opens the print
// dialog once the page has loaded.
std::string ListPage(const ListSelection& selection, bool print, const std::string& date);

// "?number=..&name=..&current=0|1" for links that make the same list.
std::string ListQuery(const ListSelection& selection);
