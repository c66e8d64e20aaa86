// The page controls: each renders itself as Bootstrap 3 markup, remembers
// which of its properties changed since the browser last saw it, and turns
// those changes into operations of an event reply.
#pragma once

#include <nlohmann/json.hpp>

#include "data/table.h"
#include "web/rest.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class PackedScript;  // web/pieces.h

class TIWAppForm;

// Name=value pairs of an event, in the order they arrived.
class TStringList {
 public:
  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // The value of the first pair with this name, or empty.
  std::string Values(std::string_view name) const;
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};
using TEventParams = TStringList;

class Control;
using TAsyncEvent = std::function<void(Control* sender, const TEventParams& params)>;

struct TIWBSCustomAsyncEvent {
  std::string EventName;
  std::string EventParams;
  bool AutoBind = false;
  TAsyncEvent OnAsyncEvent;
};

class Control {
 public:
  Control(Control* parent, std::string name);
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& Name() const { return name_; }
  // The element id: the name in capital letters.
  const std::string& HTMLName() const { return html_name_; }
  Control* Parent() const { return parent_; }
  TIWAppForm* Form() const;
  const std::vector<std::unique_ptr<Control>>& Children() const { return children_; }

  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  const std::string& Hint() const { return hint_; }
  void SetHint(std::string value);
  // What screen readers call the control (aria-label), beside its caption and hint.
  std::string AccessibleName;

  // The control's script, run by the browser each time the control is
  // rendered. Setting it, even to the same text, renders the control anew.
  const std::string& Script() const;
  void SetScript(std::string text);
  // Shares one large script between many pages without copying it.
  void SetScript(std::shared_ptr<const std::string> text);
  // Keeps large scripts of this control and those inside it packed until
  // they are next needed; called once a request's answer is made.
  void PackScripts();

  TAsyncEvent OnAsyncClick;
  std::vector<TIWBSCustomAsyncEvent> CustomAsyncEvents;
  // Registered with the session, as "<page>.<id>.<event>", at each rendering.
  std::vector<TIWBSCustomRestEvent> CustomRestEvents;

  // Marks the whole control for rendering in the next reply.
  void Invalidate();

  // Whole markup of the control and its children.
  void Render(std::string& out) const;
  // The id of the outermost element, the one a reply replaces.
  virtual std::string OuterId() const { return html_name_; }
  // Appends reply operations for what changed, then forgets the changes.
  void CollectChanges(nlohmann::json& ops);
  void ClearChanges();

  // A value from the browser for this control's element (or one of its
  // sub-elements, "<id>_..."); false when the control takes none.
  virtual bool ReceiveValue(const std::string& /*element_id*/, const std::string& /*value*/) { return false; }
  void ApplyBrowserValue(const std::string& value) { ReceiveValue(html_name_, value); }
  // Writes received values to the data they are bound to, children first
  // in page order. Runs before the event's handler; an error stops both.
  void SubmitValues();
  // Pulls what bound controls show from their data; runs before rendering.
  void PrepareRender();

  // Value of a script marker (name in lower case), if this control has it.
  virtual std::optional<std::string> MarkerValue(std::string_view name) const;

  template <class T>
  T* Add(std::string name) {
    auto child = std::make_unique<T>(this, std::move(name));
    T* raw = child.get();
    AdoptChild(std::move(child));
    return raw;
  }
  void RemoveChild(Control* child);

 protected:
  enum Change : unsigned {
    kVisible = 1,
    kEnabled = 2,
    kText = 4,
    kWhole = 8,
    kNew = 16,  // added after the page was shown: the reply appends it
    kReadOnly = 32,
  };
  void MarkChanged(unsigned change) { changes_ |= change; }

  virtual void RenderSelf(std::string& out) const = 0;
  virtual void CollectOwnChanges(unsigned changes, nlohmann::json& ops);
  virtual void SubmitOwnValue() {}
  virtual void RefreshFromData() {}
  void RenderChildren(std::string& out) const;
  // id, title and hidden style shared by most elements.
  void RenderCommonAttributes(std::string& out, const std::string& id) const;
  void RenderScriptElement(std::string& out) const;
  // A control that only holds others: opening (up to its attributes), the
  // common attributes, the children, closing.
  void RenderBlock(std::string& out, std::string_view opening, std::string_view inner_open,
                   std::string_view closing) const;
  bool HasScript() const { return (script_ && !script_->empty()) || packed_; }

 private:
  void AdoptChild(std::unique_ptr<Control> child);

  Control* parent_;
  std::string name_;
  std::string html_name_;
  std::vector<std::unique_ptr<Control>> children_;
  bool visible_ = true;
  bool enabled_ = true;
  std::string hint_;
  const std::shared_ptr<const std::string>& ScriptText() const;
  mutable std::shared_ptr<const std::string> script_;  // null while packed
  std::shared_ptr<const PackedScript> packed_;
  unsigned changes_ = 0;
};

class TIWBSNavBar : public Control {
 public:
  using Control::Control;

 protected:
  void RenderSelf(std::string& out) const override;
};

enum TIWBSGridFloat { bsgfNone, bsgfLeft, bsgfRight };

class TIWBSNavBarHeader : public Control {
 public:
  using Control::Control;
  TIWBSGridFloat BSGridFloat = bsgfNone;

 protected:
  void RenderSelf(std::string& out) const override;
};

class TIWBSInputForm : public Control {
 public:
  using Control::Control;

 protected:
  void RenderSelf(std::string& out) const override;
};

enum TIWBSRegionType { bsrtNone, bsrtContainer, bsrtContainerFluid, bsrtRow, bsrtWell, bsrtWellSmall };

class TIWBSRegion : public Control {
 public:
  using Control::Control;
  TIWBSRegionType BSRegionType = bsrtNone;

 protected:
  void RenderSelf(std::string& out) const override;
};

class TIWBSButtonGroup : public Control {
 public:
  using Control::Control;

 protected:
  void RenderSelf(std::string& out) const override;
};

enum TIWBSButtonStyle { bsbsDefault, bsbsPrimary, bsbsSuccess, bsbsInfo, bsbsWarning, bsbsDanger, bsbsLink };

class TIWBSButton : public Control {
 public:
  using Control::Control;
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value);
  TIWBSButtonStyle BSButtonStyle = bsbsDefault;
  // A Bootstrap glyph icon name such as "ok" or "fast-backward", or empty.
  std::string BSGlyphicon;
  // The page takes no input while the answer to a click is outstanding.
  bool LockOnAsyncEvents = false;

 protected:
  void RenderSelf(std::string& out) const override;

 private:
  std::string caption_;
};

enum TIWBSInputType { bsitText, bsitPassword, bsitDate };

// Binds a control to a field of its data source's current record: the
// control shows the field, and a value typed in the browser is written to
// it before the event's handler runs, when it differs from what was shown.
class TDataBound {
 public:
  data::TDataSource* DataSource = nullptr;
  std::string DataField;

 protected:
  // A bound control keeps the value for SubmitReceived; an unbound one
  // takes it as its text at once.
  void Receive(const std::string& value, std::string& text);
  void SubmitReceived(std::string& text);
  // The open table, or nothing.
  data::TFDTable* OpenTable() const;
  // The field of the current record as text; empty when there is none.
  std::string FieldText() const;

 private:
  std::optional<std::string> received_;
};

class TIWBSInput : public Control, public TDataBound {
 public:
  using Control::Control;
  const std::string& Text() const { return text_; }
  void SetText(std::string value);
  // A caption change is kept for the next whole rendering only.
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value) { caption_ = std::move(value); }
  TIWBSInputType InputType = bsitText;
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  bool RenderBorder = true;

  std::string OuterId() const override { return HTMLName() + "_FG"; }
  bool ReceiveValue(const std::string& element_id, const std::string& value) override;
  // Just the input element, for groups that place it themselves.
  void RenderInput(std::string& out) const;

 protected:
  void RenderSelf(std::string& out) const override;
  void CollectOwnChanges(unsigned changes, nlohmann::json& ops) override;
  void SubmitOwnValue() override;
  void RefreshFromData() override;

 private:
  std::string text_;
  std::string caption_;
  bool read_only_ = false;
};

// A single-choice drop-down of text items.
class TIWBSSelect : public Control, public TDataBound {
 public:
  using Control::Control;
  std::vector<std::string> Items;
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value) { caption_ = std::move(value); }
  // The chosen item's text.
  const std::string& Text() const { return text_; }
  void SetText(std::string value);

  std::string OuterId() const override { return HTMLName() + "_FG"; }
  bool ReceiveValue(const std::string& element_id, const std::string& value) override;

 protected:
  void RenderSelf(std::string& out) const override;
  void CollectOwnChanges(unsigned changes, nlohmann::json& ops) override;
  void SubmitOwnValue() override;
  void RefreshFromData() override;

 private:
  std::string text_;
  std::string caption_;
};

// A captioned input with buttons attached to its right.
class TIWBSInputGroup : public Control {
 public:
  using Control::Control;
  std::string Caption;

 protected:
  void RenderSelf(std::string& out) const override;
};

class TIWBSLabel : public Control {
 public:
  using Control::Control;
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value);

 protected:
  void RenderSelf(std::string& out) const override;
  void CollectOwnChanges(unsigned changes, nlohmann::json& ops) override;

 private:
  std::string caption_;
};

// A block with a tag of choice, optional text lines and a script.
class TIWBSText : public Control {
 public:
  using Control::Control;
  std::string TagType = "div";
  bool RawText = false;
  bool ScriptInsideTag = true;
  std::vector<std::string> Lines;

  std::string OuterId() const override;

 protected:
  void RenderSelf(std::string& out) const override;
};

// A file-choosing input that a client-side plug-in turns into an upload
// widget; its script may use the markers {%uploadUrl%} and {%fileuploaded%}.
class TIWBSFile : public Control {
 public:
  using Control::Control;
  bool Multiple = false;
  std::optional<std::string> MarkerValue(std::string_view name) const override;

 protected:
  void RenderSelf(std::string& out) const override;
};

enum TIWBSAlertStyle { bsasSuccess, bsasInfo, bsasWarning, bsasDanger };

// Holds a page's floating alerts at the top right of the window.
class TIWBSAlertHolder : public Control {
 public:
  using Control::Control;
  // Alerts left open on one page; past this the oldest goes first.
  static constexpr std::size_t kMaxOpen = 10;
  // Makes room for one more alert.
  void DropOldestBeyond(std::size_t keep);

 protected:
  void RenderSelf(std::string& out) const override;
};

// A dismissible Bootstrap alert. Closing it in the browser frees it here.
class TIWBSAlert : public Control {
 public:
  TIWBSAlert(Control* parent, std::string name);
  // Creates an alert on the calling session's active page.
  static TIWBSAlert* Create(const std::string& text, TIWBSAlertStyle style);

  std::string Text;
  TIWBSAlertStyle AlertStyle = bsasSuccess;

 protected:
  void RenderSelf(std::string& out) const override;
};

}  // namespace web
