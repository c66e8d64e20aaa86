#include "grid/data_grid.h"

#include <fmt/format.h>

#include "web/escape.h"

namespace grid {

using web::AppendHtmlEscaped;

DataGrid::DataGrid(web::Control* parent, std::string name) : Control(parent, std::move(name)) {
  CustomAsyncEvents.push_back({"submit", "", false, [this](web::Control*, const web::TEventParams& params) {
                                 ChangePage(params.Values("action"));
                               }});
}

data::TFDTable* DataGrid::Table() const {
  data::TFDTable* table = DataSource ? DataSource->DataSet() : nullptr;
  return table && table->Active() ? table : nullptr;
}

int DataGrid::PageOffset() const {
  const data::TFDTable* table = Table();
  if (!table || table->RecNo() < 0) return 0;
  const int n = table->RecNo();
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
  if (target >= count) return;  // no such page
  table->MoveTo(target);
}

std::string DataGrid::EditorId(std::size_t column) const {
  return HTMLName() + "_C" + std::to_string(column);
}

bool DataGrid::ReceiveValue(const std::string& element_id, const std::string& value) {
  for (std::size_t c = 0; c < Columns.size(); ++c)
    if (element_id == EditorId(c)) {
      received_.resize(Columns.size());
      received_[c] = value;
      return true;
    }
  return false;
}

void DataGrid::SubmitOwnValue() {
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

// Every change of the current record or its values shows in the next reply.
void DataGrid::RefreshFromData() {
  std::vector<std::string> editor_values;
  if (BuildHtml(editor_values) != shown_) Invalidate();
}

void DataGrid::RenderSelf(std::string& out) const {
  shown_ = BuildHtml(editor_values_);
  out += shown_;
}

std::string DataGrid::BuildHtml(std::vector<std::string>& editor_values) const {
  static const char* const aligns[] = {"left", "center", "right"};
  std::string html;
  html += "<div class=\"iw-grid\" data-iw-control";
  RenderCommonAttributes(html, HTMLName());
  html += '>';

  data::TFDTable* table = Table();
  const int count = table ? table->RecordCount() : 0;
  const int offset = PageOffset();
  html += "<div class=\"iw-grid-pager\">";
  auto link = [&](const char* action, const std::string& text) {
    html += fmt::format("<a href=\"#\" data-iw-submit=\"{}\">", action);
    AppendHtmlEscaped(html, text);
    html += "</a>";
  };
  if (offset > 0) {
    link("first", TextFirst);
    link("prev", TextPrev);
  }
  if (offset + RowCount < count) {
    link("next", TextNext);
    link("last", TextLast);
  }
  // A fixed layout takes its column widths only from a table that has a width.
  int width = 0;
  for (const auto& column : Columns) width += column.Width;
  html += fmt::format("</div><table class=\"iw-grid-table\" style=\"width:{}px\"><thead><tr>", width);
  for (const auto& column : Columns) {
    html += fmt::format("<th style=\"width:{}px;text-align:{}\">", column.Width, aligns[column.TitleAlignment]);
    AppendHtmlEscaped(html, column.Title);
    html += "</th>";
  }
  html += "</tr></thead><tbody>";

  std::vector<int> fields;
  if (table)
    for (const auto& column : Columns) fields.push_back(table->FieldIndex(column.FieldName));
  editor_values.clear();
  for (int r = offset; table && r < std::min(offset + RowCount, count); ++r) {
    html += (r - offset) % 2 == 0 ? "<tr class=\"iw-band-primary\">" : "<tr class=\"iw-band-secondary\">";
    const bool editing_row = table->Editing() && r == table->RecNo();
    for (std::size_t c = 0; c < Columns.size(); ++c) {
      const std::string text = fields[c] >= 0 ? table->ValueAt(r, fields[c]).value_or("") : std::string();
      html += "<td>";
      if (editing_row) {
        html += "<input type=\"text\" class=\"form-control input-sm\" data-iw-input id=\"" + EditorId(c) + "\" value=\"";
        AppendHtmlEscaped(html, text);
        html += "\">";
        editor_values.push_back(text);
      } else {
        AppendHtmlEscaped(html, text);
      }
      html += "</td>";
    }
    html += "</tr>";
  }
  html += "</tbody></table></div>";
  return html;
}

}  // namespace grid
