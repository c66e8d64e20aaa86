// The page: a tree of controls rendered as one HTML5 document with the
// page library's client files, and the target of the browser's events.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/controls.h"

namespace web {

class Session;

// Renders the page with Bootstrap markup and keeps its list of link files.
class TIWBSLayoutMgr {
 public:
  // Adds a path once; the order of adding is kept.
  void AddLinkFile(const std::string& path);
  const std::vector<std::string>& LinkFiles() const { return link_files_; }
  // Head elements for the link files; throws "Unknown file type" for a path
  // that ends neither in ".css" nor in ".js".
  void RenderLinkFiles(std::string& out) const;

 private:
  std::vector<std::string> link_files_;
};

// The query appended to client files so that browsers fetch them anew
// after a restart: the moment the process started.
const std::string& VersionQuery();

class TIWAppForm;
using TIWAppFormClass = std::unique_ptr<TIWAppForm> (*)();

class TIWAppForm : public Control {
 public:
  explicit TIWAppForm(std::string name);
  ~TIWAppForm() override;

  std::string Title = "Norvaly";
  // The page's heading, for screen readers only; the page shows its own captions.
  std::string Heading;
  std::string DocType = "<!DOCTYPE html>";
  bool ShowHint = true;
  bool LockUntilLoaded = false;
  bool LockOnSubmit = false;
  bool RenderInvisibleControls = true;

  TIWBSLayoutMgr* LayoutMgr() { return &layout_; }

  // Creation and destruction events of the page.
  virtual void IWAppFormCreate(Control* /*sender*/) {}
  virtual void IWAppFormDestroy(Control* /*sender*/) {}

  Session* OwnerSession() const { return session_; }
  // Whether the browser has the page: changes from now on go in replies.
  bool Shown() const { return shown_; }
  // "<prefix><n>", a name not used on the page before.
  std::string UniqueControlName(const std::string& prefix) const;
  bool Released() const { return released_; }
  void Release();
  void Show();

  // A random token that events must carry to reach this page object.
  const std::string& Token() const { return token_; }

  // The whole document.
  std::string RenderPage();
  // The same, with large shared scripts as pieces of their own.
  std::vector<std::shared_ptr<const std::string>> RenderPagePieces();

  // Hands browser values to the controls whose elements they belong to.
  void ReceiveValues(const std::vector<std::pair<std::string, std::string>>& values);

  // Finds a control by element id.
  Control* FindControl(const std::string& html_name) const;
  void RegisterControl(Control* control);
  void UnregisterControl(Control* control);

 protected:
  void RenderSelf(std::string& out) const override;

 private:
  friend class Session;
  Session* session_ = nullptr;
  bool released_ = false;
  bool shown_ = false;
  mutable int name_counter_ = 0;
  bool destroyed_ = false;
  std::string token_;
  TIWBSLayoutMgr layout_;
  std::map<std::string, Control*> controls_;
};

}  // namespace web
