/*
 * Builds the 统计 page. Load reads the review period and a records::Summary from the database. It
 * then fills one block with two canvases and a chart script from SummaryChartScript, and another
 * with tables from SummaryTablesHtml. Both show by_status and by_department in the same order,
 * with an empty name shown as （未填写）, so each bar matches a table row. The script stops without
 * drawing when Chart is not loaded or a canvas is not found, and the tables still show the
 * figures.
 */
#include "pages/summary_page.h"

#include <fmt/format.h>

#include "pages/actor.h"
#include "web/escape.h"

using namespace web;

namespace {

using Counts = std::vector<std::pair<std::string, long long>>;

// The id names the heading, and aria-labelledby ties the table to it. caption and what go in
// unescaped, so they must be markup-safe literals; row names are escaped. total_row, when given,
// follows the count rows.
void AppendCountTable(std::string& out, const char* id, const char* caption, const char* what, const Counts& counts,
                      const std::string* total_row) {
  // A heading rather than a caption: Bootstrap greys captions below the contrast screens need.
  out += fmt::format("<div class=\"col-sm-6\"><h3 class=\"h4\" id=\"{0}\">{1}</h3><table aria-labelledby=\"{0}\" "
                     "class=\"table table-condensed table-bordered iw-summary-table\"><thead><tr><th scope=\"col\">{2}"
                     "</th><th scope=\"col\" class=\"text-right\">数量</th></tr></thead><tbody>", id, caption, what);
  for (const auto& [name, count] : counts) {
    out += "<tr><th scope=\"row\">";
    AppendHtmlEscaped(out, name.empty() ? "（未填写）" : name);
    out += fmt::format("</th><td class=\"text-right\">{}</td></tr>", count);
  }
  if (total_row) out += *total_row;
  out += "</tbody></table></div>";
}

void AppendLabels(std::string& out, const Counts& counts) {
  out += '[';
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) out += ',';
    // This uses the same （未填写） substitution as the tables, written as script strings so that any
    // name stays inside its quotes.
    AppendScriptString(out, counts[i].first.empty() ? "（未填写）" : counts[i].first);
  }
  out += ']';
}

void AppendValues(std::string& out, const Counts& counts) {
  out += '[';
  // Counts go out as bare integers; for example {("现行",3),("废止",1)} gives [3,1].
  for (std::size_t i = 0; i < counts.size(); ++i) out += (i ? "," : "") + std::to_string(counts[i].second);
  out += ']';
}

}  // namespace

std::string SummaryTablesHtml(const records::Summary& summary, int review_months) {
  // The overdue count and the total, with the period used by Summarise.
  std::string out = fmt::format(
      "<p class=\"iw-summary-overdue\">查新逾期（超过 {} 个月未查新或从未查新）：<strong>{}</strong> 条，"
      "共 {} 条标准。</p><div class=\"row\">", review_months, summary.overdue, summary.total);
  const std::string total = fmt::format(
      "<tr class=\"active\"><th scope=\"row\">合计</th><td class=\"text-right\">{}</td></tr>", summary.total);
  // Only the status table gets the 合计 row; the department table has none.
  AppendCountTable(out, "SUMMARY_BY_STATUS", "按状态", "状态", summary.by_status, &total);
  AppendCountTable(out, "SUMMARY_BY_DEPARTMENT", "按使用部门", "使用部门", summary.by_department, nullptr);
  return out + "</div>";
}

std::string SummaryChartScript(const records::Summary& summary) {
  std::string out =
      "(function () {\n"
      "  if (!window.Chart) return;\n"
      "  function draw(id, labels, values, color) {\n"
      "    var canvas = document.getElementById(\"{%htmlname%}_\" + id);\n"
      "    if (!canvas) return;\n"
      "    new Chart(canvas, { type: \"bar\", data: { labels: labels, datasets: [{ label: \"标准数\", data: values,\n"
      "      backgroundColor: color }] }, options: { animation: false, responsive: true,\n"
      "      plugins: { legend: { display: false } },\n"
      "      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } } });\n"
      "  }\n"
      "  draw(\"STATUS\", ";
  AppendLabels(out, summary.by_status);
  out += ", ";
  AppendValues(out, summary.by_status);
  // One fixed color per chart: blue for status, green for departments.
  out += ", \"#337ab7\");\n  draw(\"DEPARTMENT\", ";
  AppendLabels(out, summary.by_department);
  out += ", ";
  AppendValues(out, summary.by_department);
  return out + ", \"#5cb85c\");\n})();";
}

SummaryPage::SummaryPage() : RegisterPage("SummaryPage", "统计", RegisterRole::kEditor) {
  Charts = Content->Add<MarkupBlock>("Charts");
  Tables = Content->Add<MarkupBlock>("Tables");
}

std::unique_ptr<TIWAppForm> SummaryPage::New() { return std::make_unique<SummaryPage>(); }

void SummaryPage::Load() {
  // Links the chart library that the script built below expects as window.Chart.
  LayoutMgr()->AddLinkFile("iwbs/chart.umd.min.js");
  const int months = records::ReviewMonths();
  const records::Summary summary = records::WithDatabase(
      "SQLite", [&](sqlite3* db) { return records::Summarise(db, months, CurrentActor().at); });
  // The canvas ids below are this block's HTML name plus _STATUS or _DEPARTMENT, which are the ids
  // the chart script looks up.
  const std::string id = Charts->HTMLName();
  // The tables below carry the same figures for those who cannot see the charts.
  Charts->SetHtml(fmt::format(
      "<div class=\"row\" style=\"margin-bottom:20px\"><div class=\"col-sm-6\"><div class=\"iw-chart\">"
      "<canvas id=\"{0}_STATUS\" role=\"img\" aria-label=\"按状态统计图，数字见下表\"></canvas></div></div>"
      "<div class=\"col-sm-6\"><div class=\"iw-chart\">"
      "<canvas id=\"{0}_DEPARTMENT\" role=\"img\" aria-label=\"按使用部门统计图，数字见下表\"></canvas></div></div></div>",
      id));
  Charts->SetScript(SummaryChartScript(summary));
  Tables->SetHtml(SummaryTablesHtml(summary, months));
}
