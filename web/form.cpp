/*
 * Builds the page object and its HTML document. TIWAppForm keeps a flat map from element id to
 * control, so that event targets and incoming values can find their controls. RenderPagePieces
 * writes the head, with fixed client files and the layout's link files, then the body with the
 * control tree, then any messages the session stored while the page was not shown. Show and
 * Release are passed on to the owning session, and VersionQuery stamps every client file URL.
 */
#include "web/form.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "web/escape.h"
#include "web/pieces.h"
#include "web/session.h"

namespace web {
namespace {

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void AppendStyleSheet(std::string& out, std::string_view path) {
  out += "<link rel=\"stylesheet\" href=\"/";
  AppendHtmlEscaped(out, path);
  out += "?v=";
  out += VersionQuery();
  out += "\">\n";
}

void AppendScriptFile(std::string& out, std::string_view path) {
  out += "<script src=\"/";
  AppendHtmlEscaped(out, path);
  out += "?v=";
  out += VersionQuery();
  out += "\"></script>\n";
}

}  // namespace

const std::string& VersionQuery() {
  // The value is fixed on the first call: the local date and time at that moment, as year, month,
  // day, hour, minute, second and milliseconds, 17 digits in all.
  static const std::string version = [] {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }();
  return version;
}

void TIWBSLayoutMgr::AddLinkFile(const std::string& path) {
  // A linear check keeps the first position of a path that is added twice.
  for (const auto& p : link_files_)
    if (p == path) return;
  link_files_.push_back(path);
}

void TIWBSLayoutMgr::RenderLinkFiles(std::string& out) const {
  for (const auto& path : link_files_) {
    // Only the path's ending picks the element, and the comparison is case-sensitive, so ".CSS"
    // matches neither case and throws.
    if (EndsWith(path, ".css"))
      AppendStyleSheet(out, path);
    else if (EndsWith(path, ".js"))
      AppendScriptFile(out, path);
    else
      throw std::runtime_error("Unknown file type");
  }
}

TIWAppForm::TIWAppForm(std::string name) : Control(nullptr, std::move(name)), token_(NewToken()) {}

TIWAppForm::~TIWAppForm() = default;

void TIWAppForm::Release() {
  // A page that is not yet in a session does nothing here.
  if (session_) session_->ReleaseForm(this);
}

void TIWAppForm::Show() {
  if (session_) session_->ShowForm(this);
}

void TIWAppForm::RegisterControl(Control* control) {
  // The parent is registered before its children. A control whose HTMLName is already present
  // replaces the earlier entry.
  controls_[control->HTMLName()] = control;
  for (const auto& child : control->Children()) RegisterControl(child.get());
}

void TIWAppForm::UnregisterControl(Control* control) {
  // Children are removed first, the reverse of the order in RegisterControl.
  for (const auto& child : control->Children()) UnregisterControl(child.get());
  controls_.erase(control->HTMLName());
}

std::string TIWAppForm::UniqueControlName(const std::string& prefix) const {
  // Never reused within the page, so a late event cannot reach a newer control.
  for (;;) {
    std::string name = prefix + std::to_string(++name_counter_);
    // The upper-cased candidate is checked against the registered ids. The counter only ever
    // grows, so a name that was freed later is never handed out again.
    if (!FindControl(ToUpperAscii(name))) return name;
  }
}

void TIWAppForm::ReceiveValues(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [id, value] : values) {
    Control* control = FindControl(id);
    // Sub-elements such as a grid's row editors are named "<id>_...".
    if (!control && id.find('_') != std::string::npos) control = FindControl(id.substr(0, id.find('_')));
    // The control receives the full id, not the prefix that found it.
    if (control) control->ReceiveValue(id, value);
  }
}

Control* TIWAppForm::FindControl(const std::string& html_name) const {
  auto it = controls_.find(html_name);
  return it == controls_.end() ? nullptr : it->second;
}

// The navigation bar stands before the main landmark, which opens with the
// heading, so that screen readers can jump to either.
void TIWAppForm::RenderSelf(std::string& out) const {
  bool in_main = false;
  for (const auto& child : Children()) {
    // Leading nav bars stay outside main. The first child of any other type opens main, and any
    // later nav bars end up inside it. When there is no such child, no main element is written.
    if (!in_main && !dynamic_cast<const TIWBSNavBar*>(child.get())) {
      out += "<main id=\"IW_MAIN\">";
      if (!Heading.empty()) {
        out += "<h1 class=\"sr-only\">";
        AppendHtmlEscaped(out, Heading);
        out += "</h1>";
      }
      in_main = true;
    }
    child->Render(out);
  }
  if (in_main) out += "</main>";
}

std::string TIWAppForm::RenderPage() { return JoinPieces(RenderPagePieces()); }

std::vector<std::shared_ptr<const std::string>> TIWAppForm::RenderPagePieces() {
  PieceCollector collector;
  PrepareRender();
  std::string head;
  // Link files first: an unknown type fails the page before anything is sent.
  layout_.RenderLinkFiles(head);
  std::string out;
  out.reserve(head.size() + 4096);
  out += DocType;
  out += "\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  AppendHtmlEscaped(out, Title);
  out += "</title>\n";
  AppendScriptFile(out, "iwbs/jquery-1.12.4.min.js");
  AppendStyleSheet(out, "iwbs/bootstrap-3.3.7/css/bootstrap.min.css");
  AppendScriptFile(out, "iwbs/bootstrap-3.3.7/js/bootstrap.min.js");
  AppendStyleSheet(out, "iwbs/iwbs.css");
  AppendScriptFile(out, "iwbs/iwbs.js");
  out += head;
  out += "</head>\n<body data-iw-form=\"";
  AppendHtmlEscaped(out, Name());
  out += "\" data-iw-token=\"";
  out += token_;
  out += '"';
  if (LockOnSubmit) out += " data-iw-lock-submit";
  out += ">\n";
  // Covers the page until everything has loaded.
  if (LockUntilLoaded) out += "<div id=\"IW_LOCK\" class=\"iw-lock\" style=\"display:block\"><div class=\"iw-spinner\"></div></div>\n";
  Render(out);
  // From here on Shown() reports true, so the page counts as being in the browser.
  shown_ = true;
  // Messages raised while the page was not in the browser.
  if (session_) {
    // TakeMessages empties the session's store. Each message is written as an escaped script
    // string and passed to iwbs.showMessage once the document is ready.
    auto messages = session_->TakeMessages();
    if (!messages.empty()) {
      out += "<script>$(function () {";
      for (const auto& m : messages) {
        out += "iwbs.showMessage(";
        AppendScriptString(out, m);
        out += ");";
      }
      out += "});</script>";
    }
  }
  out += "\n</body>\n</html>\n";
  ClearChanges();
  return collector.Split(std::move(out), false);
}

}  // namespace web
