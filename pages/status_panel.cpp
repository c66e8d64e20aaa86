/*
 * Shows and edits one standard's status beside its record, bound to the 标准号 field. RefreshFromData
 * fills the inputs from kept_ (statuses accepted but not yet written) or from the database.
 * SubmitOwnValue marks the record changed when the inputs differ from what was shown. KeepForPost
 * checks the inputs and moves them into kept_ under their 标准号, and WriteKept or WriteAllKept later
 * write those entries and drop them. ready_ follows records::Current() and gates reading, editing
 * and keeping.
 */
#include "pages/status_panel.h"

#include "data/error.h"
#include "records/schema.h"

using namespace web;

StatusPanel::StatusPanel(Control* parent, std::string name) : Control(parent, std::move(name)) {
  DataField = "标准号";
  reason_ = Add<TIWBSText>(Name() + "Reason");
  // One empty line, so Lines[0] exists for the comparison in RefreshFromData.
  reason_->Lines = {""};
  status_ = Add<TIWBSSelect>(Name() + "Status");
  status_->SetCaption("状态");
  status_->Items = records::kStatuses;
  auto input = [this](const char* suffix, const char* caption, TIWBSInputType type = bsitText) {
    auto* control = Add<TIWBSInput>(Name() + suffix);
    control->SetCaption(caption);
    control->InputType = type;
    return control;
  };
  published_ = input("Published", "发布日期", bsitDate);
  effective_ = input("Effective", "实施日期", bsitDate);
  withdrawn_ = input("Withdrawn", "废止日期", bsitDate);
  replaces_ = input("Replaces", "代替标准");
  replaced_by_ = input("ReplacedBy", "被代替标准");
  control_no_ = input("ControlNo", "受控编号");
  note_ = input("Note", "备注");
  // ready_ is still false here, so every input starts locked.
  SetEditing(false);
}

void StatusPanel::RenderSelf(std::string& out) const {
  RenderBlock(out, "<fieldset class=\"iw-status-panel\"", "<legend>状态</legend>", "</fieldset>");
}

records::Status StatusPanel::Shown() const {
  records::Status s;
  s.status = status_->Text();
  s.published = published_->Text();
  s.effective = effective_->Text();
  s.withdrawn = withdrawn_->Text();
  s.replaces = replaces_->Text();
  s.replaced_by = replaced_by_->Text();
  s.control_no = control_no_->Text();
  s.note = note_->Text();
  return s;
}

void StatusPanel::Show(const records::Status& s) {
  status_->SetText(s.status);
  published_->SetText(s.published);
  effective_->SetText(s.effective);
  withdrawn_->SetText(s.withdrawn);
  replaces_->SetText(s.replaces);
  replaced_by_->SetText(s.replaced_by);
  control_no_->SetText(s.control_no);
  note_->SetText(s.note);
  shown_ = s;
}

void StatusPanel::SetEditing(bool editing) {
  const bool open = editing && ready_;
  status_->SetEnabled(open);
  for (auto* input : {published_, effective_, withdrawn_, replaces_, replaced_by_, control_no_, note_})
    input->SetReadOnly(!open);
}

// While a record is edited the inputs are the user's; otherwise, and when
// editing moved to another record (新增), they show the record's status.
void StatusPanel::RefreshFromData() {
  const records::Availability availability = records::Current();
  // The reason is redrawn only when availability flips, or when the tables stay unavailable but
  // the reason text changed.
  if (availability.ready != ready_ || (!ready_ && reason_->Lines[0] != availability.reason)) {
    ready_ = availability.ready;
    reason_->Lines = {ready_ ? "" : availability.reason};
    reason_->SetVisible(!ready_);
    reason_->Invalidate();
  }
  data::TFDTable* table = OpenTable();
  const int record = table ? table->RecNo() : -1;
  // shown_record_ starts at -2, which never equals a RecNo or the -1 used for no table, so the
  // first refresh always loads.
  if (table && table->Editing() && record == shown_record_) return;
  shown_record_ = record;
  const std::string number = FieldText();
  records::Status status;
  status.number = number;
  // A kept status wins over the stored one, because it is newer and not yet written.
  if (auto kept = kept_.find(number); kept != kept_.end()) {
    status = kept->second;
  } else if (ready_ && !number.empty()) {
    // With no tables or no 标准号, the panel shows an empty status carrying only the number.
    status = records::WithDatabase("SQLite", [&](sqlite3* db) { return records::ReadStatus(db, number); });
  }
  Show(status);
  SetEditing(table && table->Editing());
}

// A change in the panel is a change of the record: ending editing (查找, a
// page of the grid) then stores it as it stores typed fields. Runs after the
// record's inputs, so a 标准号 typed with it is there already.
void StatusPanel::SubmitOwnValue() {
  data::TFDTable* table = OpenTable();
  if (!ready_ || !table || !table->Editing() || table->RecNo() < 0) return;
  records::Status status = Shown();
  // The shown number is used so that only the panel's own inputs count as a change.
  status.number = shown_.number;
  if (status == shown_) return;
  data::TTableField number = table->FieldByName(DataField);
  // Writing the field back with its own value makes the record changed without altering it; a NULL
  // 标准号 is left alone.
  if (!number.IsNull()) number.SetAsString(number.AsString());
}

void StatusPanel::KeepForPost() {
  if (!ready_) return;
  records::Status status = Shown();
  status.number = FieldText();
  // Copying the number into shown_ means a changed 标准号 alone does not count as a status change.
  shown_.number = status.number;
  if (status == shown_) return;  // the panel was left as it was shown
  if (status.number.empty()) throw data::Error("请先填写标准号，再设置状态。");
  if (const std::string problem = records::CheckStatus(status); !problem.empty()) throw data::Error(problem);
  // Keeping the same 标准号 again replaces the earlier entry.
  kept_[status.number] = status;
  shown_ = status;
}

void StatusPanel::WriteKept(sqlite3* db, const std::string& number, const records::Actor& actor) {
  auto kept = kept_.find(number);
  if (kept == kept_.end()) return;
  records::WriteStatus(db, kept->second, actor);
  kept_.erase(kept);
}

void StatusPanel::WriteAllKept(const records::Actor& actor) {
  std::string first_failure;
  // Each entry gets its own database call. Successes are erased, and failures stay kept for a
  // later attempt. Only the first failure's message is thrown, after all entries have been tried.
  for (auto it = kept_.begin(); it != kept_.end();) {
    try {
      records::WithDatabase("SQLite", [&](sqlite3* db) { records::WriteStatus(db, it->second, actor); });
      it = kept_.erase(it);
    } catch (const std::exception& e) {
      if (first_failure.empty()) first_failure = "标准号“" + it->first + "”的状态未能保存：" + e.what();
      ++it;
    }
  }
  if (!first_failure.empty()) throw data::Error(first_failure);
}
