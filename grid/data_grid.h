// A data grid drawn by the server: the records of a dataset a page at a
// time, always the page of the current record, with a pager of links that
// send the whole page, and text editors in the current row while editing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "data/table.h"
#include "web/controls.h"

namespace grid {

enum TAlignment { taLeftJustify, taCenter, taRightJustify };

struct GridColumn {
  std::string Title;
  std::string FieldName;
  int Width = 100;
  TAlignment TitleAlignment = taLeftJustify;
};

class DataGrid : public web::Control {
 public:
  DataGrid(web::Control* parent, std::string name);

  data::TDataSource* DataSource = nullptr;
  std::vector<GridColumn> Columns;
  int RowCount = 10;  // records per page
  std::string TextFirst = "第一页";
  std::string TextPrev = "前一页";
  std::string TextNext = "下一页";
  std::string TextLast = "最后一页";

  // The number of the first record shown: the page of the current record.
  int PageOffset() const;
  // Moves to the first record of another page: "first", "prev", "next", "last".
  void ChangePage(const std::string& action);
  // Makes the record with that 0-based number current, as finding it would;
  // ignored while a record is being edited, whose editors the row holds.
  void ChooseRecord(const std::string& record);

  bool ReceiveValue(const std::string& element_id, const std::string& value) override;

 protected:
  void RenderSelf(std::string& out) const override;
  void SubmitOwnValue() override;
  void RefreshFromData() override;
  void CollectOwnChanges(unsigned changes, nlohmann::json& ops) override;

 private:
  data::TFDTable* Table() const;
  std::string EditorId(std::size_t column) const;
  int CurrentRecord() const;
  // The markup with the record `current` marked as the current one.
  std::string BuildHtml(std::vector<std::string>& editor_values, int current) const;
  void AppendPager(std::string& html, int offset, int count) const;
  void AppendRow(std::string& html, int record, int offset, int current, const std::vector<int>& fields,
                 std::vector<std::string>& editor_values) const;

  // What the browser has: the markup, and the texts of the row editors.
  mutable std::string shown_;
  mutable int shown_current_ = -1;
  mutable std::vector<std::string> editor_values_;
  std::vector<std::optional<std::string>> received_;
};

}  // namespace grid
