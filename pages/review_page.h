// 查新: editors see the standards due for review and mark many at once as
// reviewed with one result; the review record opens in a new tab.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pages/register_pages.h"
#include "records/store.h"

// The due standards as a table with a checkbox per row, named by the row's
// index, and a hidden input that carries the checked indexes ("0,4,7").
class DueTable : public MarkupBlock {
 public:
  DueTable(web::Control* parent, std::string name);
  // Enough for a fresh register's first rounds; marking brings the next.
  static constexpr std::size_t kShownRows = 1000;

  // Shows at most kShownRows of them; forgets what was checked.
  void SetRows(std::vector<records::DueStandard> rows);
  const std::vector<records::DueStandard>& Rows() const { return rows_; }
  const std::vector<std::size_t>& Checked() const { return checked_; }
  bool ReceiveValue(const std::string& element_id, const std::string& value) override;

 private:
  std::vector<records::DueStandard> rows_;
  std::vector<std::size_t> checked_;
};

// The table's markup for element id `id`.
std::string DueTableHtml(const std::string& id, const std::vector<records::DueStandard>& rows);
// Row indexes below `count` from "0,4,7", each once, in the order given;
// anything else is dropped.
std::vector<std::size_t> ParseCheckedRows(std::string_view text, std::size_t count);
// The reviews the checked rows ask for; throws data::Error, in the staff's
// words, when none is checked or 被代替 lacks the replacing standard.
std::vector<records::Review> ReviewsOf(const std::vector<records::DueStandard>& rows,
                                       const std::vector<std::size_t>& checked, const std::string& result,
                                       const std::string& replaced_by, const std::string& note);
// "超过 12 个月未查新或从未查新的标准：共 N 条", and how many the table shows.
std::string DueCountText(int months, std::size_t total, std::size_t shown);

class ReviewPage : public RegisterPage {
 public:
  ReviewPage();
  static std::unique_ptr<web::TIWAppForm> New();

  void MarkButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);

  MarkupBlock* CountLine;              // how many are due
  DueTable* Table;                     // the due standards
  web::TIWBSSelect* ResultSelect;      // 结果
  web::TIWBSInput* ReplacedByInput;    // 代替标准
  web::TIWBSInput* NoteInput;          // 备注
  web::TIWBSButton* MarkButton;        // 标记为已查新
  MarkupBlock* RecordLinks;            // the review record, in a new tab

 protected:
  void Load() override;
};
