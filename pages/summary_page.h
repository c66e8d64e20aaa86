// 统计: the register's counts by status and by 使用部门 and the reviews
// overdue, as tables and as charts drawn in the browser.
#pragma once

#include <memory>
#include <string>

#include "pages/register_pages.h"
#include "records/store.h"

// The tables: the figures themselves, whatever the charts do.
std::string SummaryTablesHtml(const records::Summary& summary, int review_months);
// The script that draws the charts into canvases "<id>_STATUS" and
// "<id>_DEPARTMENT"; every label a script string.
std::string SummaryChartScript(const records::Summary& summary);

class SummaryPage : public RegisterPage {
 public:
  SummaryPage();
  static std::unique_ptr<web::TIWAppForm> New();

  MarkupBlock* Charts;  // canvases and their script
  MarkupBlock* Tables;  // the same figures as tables

 protected:
  void Load() override;
};
