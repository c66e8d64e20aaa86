/*
 * Builds pages from a tree of controls that render themselves as HTML and report what changed as
 * JSON operations. Each control owns its children, and the root, found by walking parent pointers,
 * is the form with which controls register as they are adopted. Setters record change bits only
 * when a value really changes. CollectChanges turns those bits into "append", "replace" or small
 * per-property operations, and then clears them. Values from the browser go through ReceiveValue
 * into TDataBound, which either sets the text at once or holds the value until SubmitValues writes
 * it into the bound table field. PrepareRender refreshes bound controls from their data before a
 * render.
 */
#include "web/controls.h"

#include <algorithm>

#include "web/escape.h"
#include "web/form.h"
#include "web/pieces.h"
#include "web/session.h"

namespace web {

// Returns the value of the first item with that name. A missing name and an empty value both give
// an empty string.
std::string TStringList::Values(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (n == name) return v;
  return {};
}

// html_name_ is the upper-case form of the name and serves as the element id, so "btnSave" becomes
// "BTNSAVE".
Control::Control(Control* parent, std::string name)
    : parent_(parent), name_(std::move(name)), html_name_(ToUpperAscii(name_)) {}

Control::~Control() = default;

// The root of the tree is cast to a form, so this gives nullptr when the root is not a TIWAppForm.
TIWAppForm* Control::Form() const {
  const Control* c = this;
  while (c->parent_) c = c->parent_;
  return dynamic_cast<TIWAppForm*>(const_cast<Control*>(c));
}

// The raw pointer is taken before the move. A child added after the form was shown is marked kNew,
// so the next CollectChanges sends it as an "append".
void Control::AdoptChild(std::unique_ptr<Control> child) {
  Control* raw = child.get();
  children_.push_back(std::move(child));
  if (TIWAppForm* form = Form()) {
    form->RegisterControl(raw);
    if (form->Shown()) raw->MarkChanged(kNew);
  }
}

// The child is unregistered before erase destroys it; its pointer is dangling after this returns.
void Control::RemoveChild(Control* child) {
  if (TIWAppForm* form = Form()) form->UnregisterControl(child);
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [&](const auto& c) { return c.get() == child; }),
                  children_.end());
}

// A change is marked only when the value differs, so setting the same value sends no operation.
void Control::SetVisible(bool value) {
  if (visible_ != value) MarkChanged(kVisible);
  visible_ = value;
}

void Control::SetEnabled(bool value) {
  if (enabled_ != value) MarkChanged(kEnabled);
  enabled_ = value;
}

void Control::SetHint(std::string value) { hint_ = std::move(value); }

// The unpacked text is cached in script_ once it is asked for. A control with no script returns a
// null pointer.
const std::shared_ptr<const std::string>& Control::ScriptText() const {
  if (!script_ && packed_) script_ = packed_->Unpack();
  return script_;
}

const std::string& Control::Script() const {
  // The static empty string lets a reference be returned when there is no script.
  static const std::string empty;
  const auto& text = ScriptText();
  return text ? *text : empty;
}

void Control::PackScripts() {
  for (auto& child : children_) child->PackScripts();
  // Children are packed first. Only scripts from kSharedScriptSize up to kMaxPackedScriptSize are
  // packed, and an existing packed copy is reused because SetScript discards it on every change.
  if (!script_ || script_->size() < kSharedScriptSize || script_->size() > kMaxPackedScriptSize) return;
  if (!packed_) packed_ = Pack(script_);
  script_.reset();
}

void Control::SetScript(std::string text) {
  SetScript(std::make_shared<const std::string>(std::move(text)));
}

// The old packed copy is dropped so that ScriptText cannot unpack stale text, and the control is
// re-rendered whole.
void Control::SetScript(std::shared_ptr<const std::string> text) {
  script_ = std::move(text);
  packed_.reset();
  MarkChanged(kWhole);
}

void Control::Invalidate() { MarkChanged(kWhole); }

void Control::Render(std::string& out) const { RenderSelf(out); }

void Control::RenderChildren(std::string& out) const {
  for (const auto& child : children_) child->Render(out);
}

// The id is always written. The title is written only when the form shows hints, or when there is
// no form.
void Control::RenderCommonAttributes(std::string& out, const std::string& id) const {
  out += " id=\"";
  out += id;
  out += '"';
  TIWAppForm* form = Form();
  if (!hint_.empty() && (!form || form->ShowHint)) {
    out += " title=\"";
    AppendHtmlEscaped(out, hint_);
    out += '"';
  }
  if (!AccessibleName.empty()) {
    out += " aria-label=\"";
    AppendHtmlEscaped(out, AccessibleName);
    out += '"';
  }
}

// Only "htmlname" is known at this level; subclasses add names and fall back to this.
std::optional<std::string> Control::MarkerValue(std::string_view name) const {
  if (name == "htmlname") return html_name_;
  return std::nullopt;
}

void Control::RenderScriptElement(std::string& out) const {
  if (!HasScript()) return;
  auto resolve = [this](std::string_view n) { return MarkerValue(n); };
  const auto& script = ScriptText();
  out += "<script>";
  // A large script, while a PieceCollector is active, is rendered once as a shared piece and
  // referenced here; otherwise its markers are replaced inline.
  if (script->size() >= kSharedScriptSize && PieceCollector::Active())
    PieceCollector::Active()->Reference(out, RenderShared(script, html_name_, resolve));
  else
    out += ReplaceMarkers(*script, resolve);
  out += "</script>";
}

// Children submit before the control's own value.
void Control::SubmitValues() {
  for (auto& child : children_) child->SubmitValues();
  SubmitOwnValue();
}

// The control refreshes its own data before its children do.
void Control::PrepareRender() {
  RefreshFromData();
  for (auto& child : children_) child->PrepareRender();
}

void Control::ClearChanges() {
  changes_ = 0;
  for (auto& child : children_) child->ClearChanges();
}

void Control::CollectChanges(nlohmann::json& ops) {
  // kNew outranks every other bit: the whole HTML is appended, and ClearChanges clears the subtree
  // so that no child is reported again.
  if (changes_ & kNew) {
    std::string html;
    Render(html);
    nlohmann::json op = {{"op", "append"}, {"html", std::move(html)}};
    // Children of the root carry no "parent" key; deeper ones name the parent's outer element.
    if (parent_ && parent_->parent_) op["parent"] = parent_->OuterId();
    ops.push_back(std::move(op));
    ClearChanges();
    return;
  }
  if (changes_ & kWhole) {
    std::string html;
    Render(html);
    ops.push_back({{"op", "replace"}, {"id", OuterId()}, {"html", std::move(html)}});
    ClearChanges();
    return;
  }
  // Without kNew or kWhole, the control's own operations are sent first and then each child
  // reports its own.
  if (changes_) CollectOwnChanges(changes_, ops);
  changes_ = 0;
  for (auto& child : children_) child->CollectChanges(ops);
}

void Control::CollectOwnChanges(unsigned changes, nlohmann::json& ops) {
  if (changes & kVisible) ops.push_back({{"op", "show"}, {"id", OuterId()}, {"v", visible_}});
  // Visibility targets OuterId but enabling targets html_name_; for an input, these are the group
  // div and the input itself.
  if (changes & kEnabled) ops.push_back({{"op", "enable"}, {"id", html_name_}, {"v", enabled_}});
}

namespace {

const char* HiddenStyle(bool visible) { return visible ? "" : " style=\"display:none\""; }

// The group of an input with its caption label above it; the caller closes it.
void OpenFormGroup(std::string& out, const std::string& group_id, const std::string& input_id, bool visible,
                   const std::string& caption) {
  out += "<div class=\"form-group\" id=\"";
  out += group_id;
  out += '"';
  out += HiddenStyle(visible);
  out += '>';
  // With no caption no label is written, but the caller still closes the div.
  if (caption.empty()) return;
  out += "<label class=\"control-label\" for=\"";
  out += input_id;
  out += "\">";
  AppendHtmlEscaped(out, caption);
  out += "</label>";
}

}  // namespace

// Used for containers: the opening tag, common attributes and hidden style, then inner_open, the
// children and closing.
void Control::RenderBlock(std::string& out, std::string_view opening, std::string_view inner_open,
                          std::string_view closing) const {
  out += opening;
  RenderCommonAttributes(out, HTMLName());
  out += HiddenStyle(Visible());
  out += '>';
  out += inner_open;
  RenderChildren(out);
  out += closing;
}

void TIWBSNavBar::RenderSelf(std::string& out) const {
  RenderBlock(out, "<nav class=\"navbar navbar-default\"", "<div class=\"container-fluid\">", "</div></nav>");
}

void TIWBSNavBarHeader::RenderSelf(std::string& out) const {
  static const char* const floats[] = {"", " pull-left", " pull-right"};
  // BSGridFloat indexes floats, where 0 adds nothing.
  RenderBlock(out, std::string("<div class=\"navbar-header") + floats[BSGridFloat] + '"', "", "</div>");
}

void TIWBSInputForm::RenderSelf(std::string& out) const {
  // Never submitted by the browser: every action is an event.
  RenderBlock(out, "<form role=\"form\" onsubmit=\"return false;\"", "", "</form>");
}

void TIWBSRegion::RenderSelf(std::string& out) const {
  static const char* const classes[] = {"", "container", "container-fluid", "row", "well",
                                        "well well-sm"};
  const std::string opening =
      BSRegionType == bsrtNone ? std::string("<div") : std::string("<div class=\"") + classes[BSRegionType] + '"';
  RenderBlock(out, opening, "", "</div>");
}

void TIWBSButtonGroup::RenderSelf(std::string& out) const {
  RenderBlock(out, "<div class=\"btn-group\" role=\"group\"", "", "</div>");
}

void TIWBSButton::SetCaption(std::string value) {
  // A caption change re-renders the whole button; there is no text operation for buttons.
  if (caption_ != value) MarkChanged(kWhole);
  caption_ = std::move(value);
}

void TIWBSButton::RenderSelf(std::string& out) const {
  static const char* const styles[] = {"btn-default", "btn-primary", "btn-success", "btn-info",
                                       "btn-warning", "btn-danger",  "btn-link"};
  out += "<button type=\"button\" class=\"btn ";
  out += styles[BSButtonStyle];
  out += '"';
  RenderCommonAttributes(out, HTMLName());
  out += HiddenStyle(Visible());
  if (!Enabled()) out += " disabled";
  // These data attributes are the only marks the page gets for click and lock handling.
  if (OnAsyncClick) out += " data-iw-click";
  if (LockOnAsyncEvents) out += " data-iw-lock";
  out += '>';
  if (!BSGlyphicon.empty()) {
    out += "<span class=\"glyphicon ";
    // The prefix is added only when it is missing, so "ok" and "glyphicon-ok" both give "glyphicon
    // glyphicon-ok".
    if (BSGlyphicon.rfind("glyphicon-", 0) != 0) out += "glyphicon-";
    AppendHtmlEscaped(out, BSGlyphicon);
    out += "\" aria-hidden=\"true\"></span>";
    if (!caption_.empty()) out += ' ';
  }
  AppendHtmlEscaped(out, caption_);
  out += "</button>";
  RenderScriptElement(out);
}

void TIWBSInput::SetText(std::string value) {
  if (text_ != value) MarkChanged(kText);
  text_ = std::move(value);
}

void TIWBSInput::RenderSelf(std::string& out) const {
  // The group div takes OuterId and the input takes HTMLName, so show operations target the whole
  // group.
  OpenFormGroup(out, OuterId(), HTMLName(), Visible(), caption_);
  RenderInput(out);
  out += "</div>";
  RenderScriptElement(out);
}

void TIWBSInput::RenderInput(std::string& out) const {
  out += RenderBorder ? "<input class=\"form-control\" data-iw-input"
                      : "<input class=\"form-control iw-borderless\" data-iw-input";
  // InputType indexes types, in the order text, password, date.
  static const char* const types[] = {" type=\"text\"", " type=\"password\" autocomplete=\"off\"", " type=\"date\""};
  out += types[InputType];
  out += " name=\"";
  out += HTMLName();
  out += '"';
  RenderCommonAttributes(out, HTMLName());
  if (!Enabled()) out += " disabled";
  if (read_only_) out += " readonly";
  // A password is never written back into the page.
  if (InputType != bsitPassword) {
    out += " value=\"";
    AppendHtmlEscaped(out, text_);
    out += '"';
  }
  out += '>';
}

void TIWBSInput::SetReadOnly(bool value) {
  if (read_only_ != value) MarkChanged(kReadOnly);
  read_only_ = value;
}

// A bound control keeps the value until SubmitReceived. An unbound one takes it at once without
// marking a change, since the browser already shows it.
void TDataBound::Receive(const std::string& value, std::string& text) {
  if (DataSource)
    received_ = value;
  else
    text = value;
}

void TDataBound::SubmitReceived(std::string& text) {
  // received_ is cleared before the checks, so each value is submitted at most once.
  if (!received_) return;
  std::string value = std::move(*received_);
  received_.reset();
  // Only what the user changed since it was shown goes into the record.
  if (value == text || !DataSource || !DataSource->DataSet()) return;
  // The text is updated without MarkChanged because the browser already shows this value.
  DataSource->DataSet()->FieldByName(DataField).SetAsString(value);
  text = std::move(value);
}

data::TFDTable* TDataBound::OpenTable() const {
  data::TFDTable* table = DataSource ? DataSource->DataSet() : nullptr;
  // Returns nullptr when there is no source, no dataset, or the table is not active.
  return table && table->Active() ? table : nullptr;
}

std::string TDataBound::FieldText() const {
  data::TFDTable* table = OpenTable();
  // Returns an empty string when there is no current record (RecNo below 0).
  return table && table->RecNo() >= 0 ? table->FieldByName(DataField).AsString() : std::string();
}

bool TIWBSInput::ReceiveValue(const std::string& element_id, const std::string& value) {
  // Other ids give false, so the caller can offer the value to other controls.
  if (element_id != HTMLName()) return false;
  Receive(value, text_);
  return true;
}

void TIWBSInput::SubmitOwnValue() { SubmitReceived(text_); }

void TIWBSInput::RefreshFromData() {
  if (!DataSource) return;
  SetText(FieldText());
  // The field is read-only unless its table is being edited.
  SetReadOnly(!(OpenTable() && OpenTable()->Editing()));
}

void TIWBSSelect::SetText(std::string value) {
  if (text_ != value) MarkChanged(kText);
  text_ = std::move(value);
}

bool TIWBSSelect::ReceiveValue(const std::string& element_id, const std::string& value) {
  if (element_id != HTMLName()) return false;
  Receive(value, text_);
  return true;
}

void TIWBSSelect::SubmitOwnValue() { SubmitReceived(text_); }

void TIWBSSelect::RefreshFromData() {
  if (!DataSource) return;
  std::string value = FieldText();
  // A value that is none of the items shows the first item, unwritten.
  if (std::find(Items.begin(), Items.end(), value) == Items.end()) value = Items.empty() ? "" : Items.front();
  SetText(std::move(value));
  // A bound select is disabled rather than made read-only when its table is not being edited.
  SetEnabled(OpenTable() && OpenTable()->Editing());
}

void TIWBSSelect::RenderSelf(std::string& out) const {
  OpenFormGroup(out, OuterId(), HTMLName(), Visible(), caption_);
  out += "<select class=\"form-control\" data-iw-input name=\"";
  out += HTMLName();
  out += '"';
  RenderCommonAttributes(out, HTMLName());
  if (!Enabled()) out += " disabled";
  out += '>';
  for (const auto& item : Items) {
    out += "<option value=\"";
    AppendHtmlEscaped(out, item);
    out += '"';
    if (item == text_) out += " selected";
    out += '>';
    AppendHtmlEscaped(out, item);
    out += "</option>";
  }
  out += "</select></div>";
  RenderScriptElement(out);
}

void TIWBSSelect::CollectOwnChanges(unsigned changes, nlohmann::json& ops) {
  Control::CollectOwnChanges(changes, ops);
  // The value operation targets the select itself; show operations from the base target the group
  // div.
  if (changes & kText) ops.push_back({{"op", "value"}, {"id", HTMLName()}, {"v", text_}});
}

// Caption, input and buttons on one line in one frame: an input drawn
// without a border of its own is still seen as the field inside it.
void TIWBSInputGroup::RenderSelf(std::string& out) const {
  out += "<div class=\"form-group\"";
  RenderCommonAttributes(out, HTMLName());
  out += HiddenStyle(Visible());
  out += "><div class=\"input-group iw-input-group\">";
  // The first input child gets the caption's "for", even when buttons come before it.
  const TIWBSInput* first_input = nullptr;
  for (const auto& child : Children())
    if ((first_input = dynamic_cast<const TIWBSInput*>(child.get()))) break;
  if (!Caption.empty()) {
    out += "<label class=\"input-group-addon\"";
    if (first_input) out += " for=\"" + first_input->HTMLName() + '"';
    out += '>';
    AppendHtmlEscaped(out, Caption);
    out += "</label>";
  }
  for (const auto& child : Children()) {
    // Inputs are drawn bare through RenderInput, without their own form group or script element;
    // every other child is wrapped as a button add-on.
    if (auto* input = dynamic_cast<const TIWBSInput*>(child.get())) {
      input->RenderInput(out);
    } else {
      out += "<span class=\"input-group-btn\">";
      child->Render(out);
      out += "</span>";
    }
  }
  out += "</div></div>";
}

void TIWBSInput::CollectOwnChanges(unsigned changes, nlohmann::json& ops) {
  Control::CollectOwnChanges(changes, ops);
  if (changes & kText) ops.push_back({{"op", "value"}, {"id", HTMLName()}, {"v", text_}});
  // The readonly operation is separate from enable, so an input can show text that cannot be
  // edited.
  if (changes & kReadOnly) ops.push_back({{"op", "readonly"}, {"id", HTMLName()}, {"v", read_only_}});
}

void TIWBSLabel::SetCaption(std::string value) {
  if (caption_ != value) MarkChanged(kText);
  caption_ = std::move(value);
}

void TIWBSLabel::RenderSelf(std::string& out) const {
  out += "<label class=\"iwbs-label\"";
  RenderCommonAttributes(out, HTMLName());
  out += HiddenStyle(Visible());
  out += '>';
  AppendHtmlEscaped(out, caption_);
  out += "</label>";
  RenderScriptElement(out);
}

void TIWBSLabel::CollectOwnChanges(unsigned changes, nlohmann::json& ops) {
  Control::CollectOwnChanges(changes, ops);
  // The text operation carries the caption unescaped, unlike the escaped HTML written by
  // RenderSelf.
  if (changes & kText) ops.push_back({{"op", "text"}, {"id", HTMLName()}, {"v", caption_}});
}

std::string TIWBSText::OuterId() const {
  // With the script inside the tag, the tag itself is the outer element; otherwise a wrapper div
  // with id HTMLName plus "_WRP" is.
  return ScriptInsideTag ? HTMLName() : HTMLName() + "_WRP";
}

void TIWBSText::RenderSelf(std::string& out) const {
  const std::string tag = ToLowerAscii(TagType.empty() ? "div" : TagType);
  if (!ScriptInsideTag) {
    out += "<div id=\"";
    out += OuterId();
    out += '"';
    out += HiddenStyle(Visible());
    out += '>';
  }
  out += '<';
  out += tag;
  RenderCommonAttributes(out, HTMLName());
  if (ScriptInsideTag) out += HiddenStyle(Visible());
  out += '>';
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    // RawText lines are joined with newlines and written unescaped; otherwise they are escaped and
    // joined with <br>.
    if (i) out += RawText ? "\n" : "<br>";
    if (RawText)
      out += Lines[i];
    else
      AppendHtmlEscaped(out, Lines[i]);
  }
  if (ScriptInsideTag) RenderScriptElement(out);
  out += "</";
  out += tag;
  out += '>';
  if (!ScriptInsideTag) {
    RenderScriptElement(out);
    out += "</div>";
  }
}

std::optional<std::string> TIWBSFile::MarkerValue(std::string_view name) const {
  // For example, HTMLName "FILE1" gives "/$iwbs/FILE1.uploadUrl?IWFileUploader=true".
  if (name == "uploadurl") return "/$iwbs/" + HTMLName() + ".uploadUrl?IWFileUploader=true";
  if (name == "fileuploaded") {
    std::string statement = "iwbs.sendEvent(";
    AppendScriptString(statement, HTMLName());
    return statement + ", \"fileuploaded\", {});";
  }
  return Control::MarkerValue(name);
}

void TIWBSFile::RenderSelf(std::string& out) const {
  // Each render registers every custom REST event under the name "form.HTMLNAME.event" with the
  // owning session.
  if (TIWAppForm* form = Form(); form && form->OwnerSession())
    for (const auto& event : CustomRestEvents)
      form->OwnerSession()->RegisterRestEvent(form->Name() + "." + HTMLName() + "." + event.EventName, form, this,
                                              event.EventName);
  out += "<input type=\"file\" name=\"";
  out += HTMLName();
  out += '"';
  RenderCommonAttributes(out, HTMLName());
  out += HiddenStyle(Visible());
  if (Multiple) out += " multiple";
  if (!Enabled()) out += " disabled";
  out += '>';
  RenderScriptElement(out);
}

void TIWBSAlertHolder::RenderSelf(std::string& out) const {
  out += "<div class=\"iw-alerts\"";
  RenderCommonAttributes(out, HTMLName());
  out += '>';
  RenderChildren(out);
  out += "</div>";
}

void TIWBSAlertHolder::DropOldestBeyond(std::size_t keep) {
  // Nothing is marked when no alert is dropped.
  if (Children().size() <= keep) return;
  while (Children().size() > keep) RemoveChild(Children().front().get());
  // The browser still shows the dropped ones: it gets the holder anew.
  MarkChanged(kWhole);
}

TIWBSAlert::TIWBSAlert(Control* parent, std::string name) : Control(parent, std::move(name)) {
  CustomAsyncEvents.push_back({"closed", "", false, [this](Control*, const TEventParams&) {
                                 Parent()->RemoveChild(this);  // last use of this
                               }});
}

TIWBSAlert* TIWBSAlert::Create(const std::string& text, TIWBSAlertStyle style) {
  TIWAppForm* form = CurrentSession().ActiveForm();
  if (!form) throw std::logic_error("no active page for the alert");
  auto* holder = dynamic_cast<TIWBSAlertHolder*>(form->FindControl("IWBSALERTS"));
  if (!holder) holder = form->Add<TIWBSAlertHolder>("IWBSAlerts");
  // The holder is trimmed to one below kMaxOpen before the new alert is added; with a kMaxOpen of
  // 5, five open alerts go down to four, and the new one makes five.
  holder->DropOldestBeyond(TIWBSAlertHolder::kMaxOpen - 1);
  TIWBSAlert* alert = holder->Add<TIWBSAlert>(form->UniqueControlName("IWBSAlert"));
  alert->Text = text;
  alert->AlertStyle = style;
  return alert;
}

void TIWBSAlert::RenderSelf(std::string& out) const {
  static const char* const styles[] = {"alert-success", "alert-info", "alert-warning", "alert-danger"};
  out += "<div role=\"alert\" data-iw-alert class=\"alert alert-dismissible fade ";
  // AlertStyle indexes styles, in the order success, info, warning, danger.
  out += styles[AlertStyle];
  out += '"';
  RenderCommonAttributes(out, HTMLName());
  out += "><button type=\"button\" class=\"close\" data-dismiss=\"alert\" aria-label=\"关闭\">"
         "<span aria-hidden=\"true\">&times;</span></button><span class=\"iw-alert-text\">";
  AppendHtmlEscaped(out, Text);
  out += "</span></div>";
}

}  // namespace web
