// Under the edit page's buttons: every recorded change of the current
// record, newest first, and the uploads of its file.
#pragma once

#include <string>

#include "web/controls.h"

class RecordHistory : public web::Control, public web::TDataBound {
 public:
  using Control::Control;

 protected:
  void RenderSelf(std::string& out) const override;
  void RefreshFromData() override;

 private:
  std::string body_;  // the rows as last rendered
};
