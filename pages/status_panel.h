// The current record's status on the edit page. It shows the stored status
// (or what this page holds for the record, stored but not yet written),
// takes input while the record is being edited, and is kept with the record
// when the record is stored, to be written with it.
#pragma once

#include <map>
#include <string>

#include "records/store.h"
#include "web/controls.h"

class StatusPanel : public web::Control, public web::TDataBound {
 public:
  StatusPanel(web::Control* parent, std::string name);

  // Keeps what the inputs hold for the record being stored; throws
  // data::Error when a value is refused, so the record stays in editing.
  void KeepForPost();
  // Writes what is kept for a 标准号, inside the transaction that writes its record.
  void WriteKept(sqlite3* db, const std::string& number, const records::Actor& actor);
  // Writes what is still kept, each 标准号 on its own; what fails stays kept
  // and the first failure is thrown.
  void WriteAllKept(const records::Actor& actor);
  void DropKept() { kept_.clear(); }
  void SetEditing(bool editing);

 protected:
  void RenderSelf(std::string& out) const override;
  void RefreshFromData() override;
  void SubmitOwnValue() override;

 private:
  records::Status Shown() const;
  void Show(const records::Status& status);

  web::TIWBSText* reason_;
  web::TIWBSSelect* status_;
  web::TIWBSInput *published_, *effective_, *withdrawn_, *replaces_, *replaced_by_, *control_no_, *note_;
  std::map<std::string, records::Status> kept_;
  records::Status shown_;
  int shown_record_ = -2;
  bool ready_ = false;
};
