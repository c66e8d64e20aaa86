/*
 * Keeps the mark beside a record's file name in step with the data and renders it, and words the
 * notice listing upload-folder files that no record names. The notice shows at most `shown` names
 * and counts the rest.
 */
#include "pages/file_mark.h"

#include <fmt/format.h>

#include "pages/standard_files.h"
#include "web/escape.h"

void FileStatusMark::RefreshFromData() {
  std::string name = FieldText();
  State state = name.empty() ? State::kNoName : StandardFilePresent(name) ? State::kPresent : State::kMissing;
  // Marks the control for a full redraw only when the state or the name differs from the last
  // refresh, so an unchanged record sends nothing again.
  if (state != state_ || name != name_) MarkChanged(kWhole);
  state_ = state;
  name_ = std::move(name);
}

void FileStatusMark::RenderSelf(std::string& out) const {
  out += "<p class=\"help-block iw-file-mark\"";
  RenderCommonAttributes(out, HTMLName());
  if (!Visible()) out += " style=\"display:none\"";
  out += '>';
  // kNoName renders an empty paragraph: the mark shows no text when the record names no file.
  if (state_ == State::kPresent)
    out += "<span class=\"text-success\"><span class=\"glyphicon glyphicon-ok\" aria-hidden=\"true\"></span> "
           "文件已在上传文件夹中</span>";
  else if (state_ == State::kMissing)
    out += "<span class=\"text-danger\"><span class=\"glyphicon glyphicon-warning-sign\" aria-hidden=\"true\">"
           "</span> 上传文件夹中没有此文件，请上传</span>";
  out += "</p>";
}

std::string UnreferencedFilesText(const std::vector<std::string>& names, std::size_t shown) {
  if (names.empty()) return "上传文件夹中的文件都有记录引用。";
  std::string text = fmt::format("上传文件夹中有 {} 个文件没有任何记录引用：", names.size());
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += "\n" + names[i];
  // E.g. 250 names with shown 200 lists 200 and ends with 另有 50 个未列出.
  if (names.size() > shown) text += fmt::format("\n……另有 {} 个未列出", names.size() - shown);
  return text;
}
