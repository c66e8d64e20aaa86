/*
 * A paged HTML grid over the rows of the active table behind DataSource. The async "submit" and
 * "row" events page through or pick records by moving the table's cursor. Edited cells arrive by
 * editor id into received_ and are written to their fields in SubmitOwnValue only when they differ
 * from what the inputs showed. Rendering keeps the HTML and current record it sent (shown_,
 * shown_current_). RefreshFromData rebuilds and compares against them to choose between a full
 * redraw and a lighter "current" op that only moves the mark.
 */
#include "grid/data_grid.h"

#include <fmt/format.h>

#include "web/escape.h"

namespace grid {

using web::AppendHtmlEscaped;

DataGrid::DataGrid(web::Control* parent, std::string name) : Control(parent, std::move(name)) {
  // ChangePage throws on any action it does not know.
  CustomAsyncEvents.push_back({"submit", "", false, [this](web::Control*, const web::TEventParams& params) {
                                 ChangePage(params.Values("action"));
                               }});
  CustomAsyncEvents.push_back({"row", "", false, [this](web::Control*, const web::TEventParams& params) {
                                 ChooseRecord(params.Values("record"));
                               }});
}

// Null when there is no source, no table or an inactive table; the rest of the grid treats that as
// an empty grid.
data::TFDTable* DataGrid::Table() const {
  data::TFDTable* table = DataSource ? DataSource->DataSet() : nullptr;
  return table && table->Active() ? table : nullptr;
}

int DataGrid::PageOffset() const {
  const data::TFDTable* table = Table();
  if (!table || table->RecNo() < 0) return 0;
  const int n = table->RecNo();
  // Rounds down to the start of the page: RecNo 23 with RowCount 10 gives 20.
  return n - n % RowCount;
}

void DataGrid::ChangePage(const std::string& action) {
  data::TFDTable* table = Table();
  if (!table) return;
  const int count = table->RecordCount();
  const int offset = PageOffset();
  int target;
  if (action == "first")
    target = 0;
  else if (action == "prev")
    target = std::max(offset - RowCount, 0);
  else if (action == "next")
    target = offset + RowCount;
  else if (action == "last")
    target = count > 0 ? (count - 1) / RowCount * RowCount : 0;
  else
    throw std::invalid_argument("Unknown page action: " + action);
  // With 25 records and RowCount 10, "last" targets 24 / 10 * 10 = 20; "next" from that page
  // targets 30 and nothing moves.
  if (target >= count) return;  // no such page
  table->MoveTo(target);
}

void DataGrid::ChooseRecord(const std::string& record) {
  data::TFDTable* table = Table();
  // While a record is being edited, row events do not move the cursor.
  if (!table || table->Editing()) return;
  int n = -1;
  try {
    std::size_t used = 0;
    // The used count refuses trailing text such as "3x"; non-numbers and out-of-range values throw
    // and become -1.
    n = std::stoi(record, &used);
    if (used != record.size()) n = -1;
  } catch (const std::exception&) {
    n = -1;
  }
  // A row drawn before the records changed may name one that is gone.
  if (n < 0 || n >= table->RecordCount()) return;
  table->MoveTo(n);
}

std::string DataGrid::EditorId(std::size_t column) const {
  return HTMLName() + "_C" + std::to_string(column);
}

bool DataGrid::ReceiveValue(const std::string& element_id, const std::string& value) {
  for (std::size_t c = 0; c < Columns.size(); ++c)
    if (element_id == EditorId(c)) {
      // Slots of columns that were not received stay empty and are skipped on submit.
      received_.resize(Columns.size());
      received_[c] = value;
      return true;
    }
  return false;
}

void DataGrid::SubmitOwnValue() {
  // Taken out first so the values are used up even when the early return happens; clear() gives
  // the moved-from vector a known empty state.
  auto received = std::move(received_);
  received_.clear();
  data::TFDTable* table = Table();
  if (!table) return;
  for (std::size_t c = 0; c < received.size(); ++c) {
    if (!received[c]) continue;
    // As with the bound inputs: only what changed since it was shown.
    if (c < editor_values_.size() && *received[c] == editor_values_[c]) continue;
    table->FieldByName(Columns[c].FieldName).SetAsString(*received[c]);
  }
}

// A move within the page only moves the mark; any other change of the
// records or their values draws the grid anew in the next reply.
namespace {
constexpr unsigned kCurrentRow = 1u << 16;
}  // namespace

int DataGrid::CurrentRecord() const {
  const data::TFDTable* table = Table();
  return table ? table->RecNo() : -1;
}

void DataGrid::RefreshFromData() {
  std::vector<std::string> editor_values;
  // A scratch vector keeps editor_values_ as shown, and building with the shown current record
  // keeps a moved mark from counting as changed data.
  if (BuildHtml(editor_values, shown_current_) != shown_)
    Invalidate();
  else if (CurrentRecord() != shown_current_)
    MarkChanged(kCurrentRow);
}

void DataGrid::CollectOwnChanges(unsigned changes, nlohmann::json& ops) {
  Control::CollectOwnChanges(changes, ops);
  if (!(changes & kCurrentRow)) return;
  shown_current_ = CurrentRecord();
  // Rebuilt so that the next RefreshFromData compares against the new mark.
  shown_ = BuildHtml(editor_values_, shown_current_);
  // Same id as AppendRow gives: HTMLName "G" and record 12 give "G_R12".
  ops.push_back({{"op", "current"}, {"id", HTMLName()}, {"row", HTMLName() + "_R" + std::to_string(shown_current_)}});
}

void DataGrid::RenderSelf(std::string& out) const {
  shown_current_ = CurrentRecord();
  shown_ = BuildHtml(editor_values_, shown_current_);
  out += shown_;
}

std::string DataGrid::BuildHtml(std::vector<std::string>& editor_values, int current) const {
  // Indexed by TitleAlignment, so it must be 0, 1 or 2.
  static const char* const aligns[] = {"left", "center", "right"};
  std::string html;
  html += "<div class=\"iw-grid\" data-iw-control";
  RenderCommonAttributes(html, HTMLName());
  html += '>';

  data::TFDTable* table = Table();
  const int count = table ? table->RecordCount() : 0;
  const int offset = PageOffset();
  AppendPager(html, offset, count);
  // A fixed layout takes its column widths only from a table that has a width.
  int width = 0;
  // For example, columns of 100 and 50 give a 150px table.
  for (const auto& column : Columns) width += column.Width;
  html += fmt::format("<table class=\"iw-grid-table\" style=\"width:{}px\"><thead><tr>", width);
  for (const auto& column : Columns) {
    html += fmt::format("<th style=\"width:{}px;text-align:{}\">", column.Width, aligns[column.TitleAlignment]);
    AppendHtmlEscaped(html, column.Title);
    html += "</th>";
  }
  html += "</tr></thead><tbody>";

  std::vector<int> fields;
  // A negative index means no such field, and AppendRow prints an empty cell for it.
  if (table)
    for (const auto& column : Columns) fields.push_back(table->FieldIndex(column.FieldName));
  editor_values.clear();
  // Offset 20, RowCount 10 and 25 records give rows 20 to 24.
  for (int r = offset; table && r < std::min(offset + RowCount, count); ++r)
    AppendRow(html, r, offset, current, fields, editor_values);
  html += "</tbody></table></div>";
  return html;
}

// The page links, each with an id so that the focus can find it again on
// the page they send, and where the current page stands.
void DataGrid::AppendPager(std::string& html, int offset, int count) const {
  html += "<div class=\"iw-grid-pager\">";
  auto link = [&](const char* action, const char* id, const std::string& text) {
    html += fmt::format("<a href=\"#\" id=\"{}_{}\" data-iw-submit=\"{}\">", HTMLName(), id, action);
    AppendHtmlEscaped(html, text);
    html += "</a>";
  };
  if (offset > 0) {
    link("first", "FIRST", TextFirst);
    link("prev", "PREV", TextPrev);
  }
  if (offset + RowCount < count) {
    link("next", "NEXT", TextNext);
    link("last", "LAST", TextLast);
  }
  // Pages round up, with at least one: 25 records give 3, an empty table gives 1.
  const int pages = std::max(1, (count + RowCount - 1) / RowCount);
  html += fmt::format("<span class=\"iw-grid-status\" role=\"status\">第 {} 页 共 {} 页 {} 条</span></div>",
                      offset / RowCount + 1, pages, count);
}

// One record's row. The current one is marked; while browsing, the rows
// are chosen by click or keyboard, and only the current row is a tab stop.
void DataGrid::AppendRow(std::string& html, int record, int offset, int current_record, const std::vector<int>& fields,
                         std::vector<std::string>& editor_values) const {
  data::TFDTable* table = Table();
  const bool current = record == current_record;
  const bool editing_row = table->Editing() && current;
  html += fmt::format("<tr class=\"{}{}\" id=\"{}_R{}\"",
                      (record - offset) % 2 == 0 ? "iw-band-primary" : "iw-band-secondary", current ? " iw-current" : "",
                      HTMLName(), record);
  if (current) html += " aria-current=\"true\"";
  // data-iw-row is left out while editing, in step with ChooseRecord ignoring row events then.
  if (!table->Editing()) html += fmt::format(" data-iw-row=\"{}\" tabindex=\"{}\"", record, current ? 0 : -1);
  html += '>';
  for (std::size_t c = 0; c < Columns.size(); ++c) {
    // A missing value prints as an empty cell.
    const std::string text = fields[c] >= 0 ? table->ValueAt(record, fields[c]).value_or("") : std::string();
    html += "<td>";
    if (editing_row) {
      html += "<input type=\"text\" class=\"form-control input-sm\" data-iw-input aria-label=\"";
      AppendHtmlEscaped(html, Columns[c].Title);
      html += "\" id=\"" + EditorId(c) + "\" value=\"";
      AppendHtmlEscaped(html, text);
      html += "\">";
      // One text per column of the editing row, in column order, so index c matches EditorId(c)
      // when SubmitOwnValue compares them.
      editor_values.push_back(text);
    } else {
      AppendHtmlEscaped(html, text);
    }
    html += "</td>";
  }
  html += "</tr>";
}

}  // namespace grid
