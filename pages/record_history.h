// Under the edit page's buttons: every recorded change of the current
// record, newest first, and the uploads of its file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "records/store.h"
#include "web/controls.h"

class RecordHistory : public web::Control, public web::TDataBound {
 public:
  using Control::Control;
  // Call just before the table reads its rows: a record that differs from
  // what history saw up to then was changed by someone who left no line.
  void BeforeTableRead();

 protected:
  void RenderSelf(std::string& out) const override;
  void RefreshFromData() override;

 private:
  std::string Rows(const std::string& number, const std::string& file, const std::optional<records::ReadRecord>& read);

  std::string body_;  // the rows as last rendered
  std::map<std::int64_t, std::string> rows_;  // each stored line's row, made once
  std::int64_t read_after_ = -1;  // -1: unknown, nothing is taken for another program's change
};
