// Beside 文件名称 on the edit page: whether the upload folder holds the file
// that the current record names, so that editors see which records still
// lack their file.
#pragma once

#include <string>

#include "web/controls.h"

class FileStatusMark : public web::Control, public web::TDataBound {
 public:
  using Control::Control;

  enum class State { kNoName, kPresent, kMissing };
  State state() const { return state_; }

 protected:
  void RenderSelf(std::string& out) const override;
  void RefreshFromData() override;

 private:
  State state_ = State::kNoName;
  std::string name_;
};

// What the edit page says of the files in the upload folder that no record
// names: a count and the names, at most `shown` of them.
std::string UnreferencedFilesText(const std::vector<std::string>& names, std::size_t shown = 200);
