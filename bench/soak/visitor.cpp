/*
 * Drives one simulated browser visitor against the server over a single kept connection: Act picks
 * a weighted action on each call, and each action posts JSON control events or form submissions,
 * then reads back the page token, form name and field values. Send times every exchange into the
 * Stats and counts lost connections and 5xx replies. Event wraps a control event, Classify sorts
 * its answer, and ApplyOps mirrors the returned field values into shown_. Any failure goes through
 * Lost, which clears page_ so that the next Act starts a new session. Saves, adds, deletes and
 * uploads are written to the shared ledger with whether the server acknowledged them.
 */
#include "soak/visitor.h"

#include <chrono>
#include <iterator>
#include <thread>

#include "common/page_text.h"
#include "http/util.h"
#include "soak/database.h"

namespace soak {
namespace {

using bench::Reply;
using json = nlohmann::json;

// Multipart target of the file widget; Upload sends the file and its fileId field together in one
// body to this target.
constexpr const char* kUploadTarget = "/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true";
// Upload draws new random bytes when the payload happens to contain this boundary's delimiter.
constexpr const char* kBoundary = "----NorvalySoakQ7xk2LmV9pWz";
// A first page holds the whole list; its token comes in the first few KiB.
constexpr std::size_t kPageKeep = 64 * 1024;
// Passed to the connection together with the read buffer size.
constexpr int kSocketTimeoutSeconds = 30;
constexpr std::size_t kReadBuffer = 256 * 1024;

// Search picks one entry from each list; the empty entries make a blank search field common.
const char* const kNumberWords[] = {"", "", "", "GB", "GB/T 1", "JB/T 4", "HJ 2", "DL/T", "-2019", "QB/T 3",
                                    "SN/T", "12", "999", "NB/T 5", "YD/T 7"};
const char* const kNameWords[] = {"", "", "试验", "电线电缆", "第3部分", "耐热", "水质", "玻璃", "化学成分",
                                  "测定方法", "不存在的关键字", "纺织品", "锂离子", "规范"};

// Label of a request kind in Unexpected messages, indexed by the enum's value.
std::string Name(Kind kind) { return kKindNames[kind]; }

}  // namespace

// The generator is seeded from the slot, so slot 3 always starts from seed 0x5eed0003 and each
// slot draws its own repeatable sequence.
Visitor::Visitor(const Shared& shared, int slot, Role role, std::vector<std::string> own_keys)
    : shared_(shared), slot_(slot), role_(role), connection_(shared.port, kReadBuffer, kSocketTimeoutSeconds),
      own_keys_(std::move(own_keys)), random_(0x5eed0000ULL + static_cast<std::uint64_t>(slot)) {}

void Visitor::Act(Stats& stats) {
  stats_ = &stats;
  // The first call, and any call after Lost cleared page_, opens a new session instead of acting.
  if (page_.empty()) {
    Start();
    return;
  }
  // Shares in thousandths. New visitors are rare beside the rest: every
  // session left behind stays until the server's time-out.
  const int roll = Roll(1000);
  // Editors use ActEditor's table. Users and anonymous visitors split the thousandths here; for
  // example, a user roll of 850 falls in 800..899 and tries the denied link.
  if (role_ == Role::kEditor) {
    ActEditor(roll);
  } else if (role_ == Role::kUser) {
    if (roll < 800) Search();
    else if (roll < 900) DeniedLink();
    else if (roll < 980) Reload();
    else Start();
  } else {
    // Visitors that are neither editor nor user: 75% search, 15% failed login, 7% reload, 3% new
    // session.
    if (roll < 750) Search();
    else if (roll < 900) FailedLogin();
    else if (roll < 970) Reload();
    else Start();
  }
}

void Visitor::ActEditor(int roll) {
  // Off the edit page, the roll is spent on getting back to it. On the edit page, a roll of 500
  // falls in 450..599 and saves a record.
  if (page_ != "EditForm") OpenEditPage();
  else if (roll < 280) Move();
  else if (roll < 360) Find(shared_.keys[Roll(static_cast<int>(shared_.keys.size()))], kFind);
  else if (roll < 450) GridPage();
  else if (roll < 600) SaveRecord();
  else if (roll < 710) AddRecord();
  else if (roll < 780) DeleteOwn();
  else if (roll < 900) Upload();
  else if (roll < 950) Reload();
  else if (roll < 990) MainAndBack();
  else Start();
}

// Without a cookie, the server starts a new session and hands one out.
std::string Visitor::Get(bool with_cookie) const {
  bench::RequestHead head = bench::GetHead("/", with_cookie ? cookie_ : "");
  head.agent = "norvaly-soak";
  return bench::Request(shared_.port, head);
}

// Every POST carries the session cookie and the token that LoadPage took from the last page.
std::string Visitor::Post(const std::string& target, const std::string& type, const std::string& body) const {
  bench::RequestHead head = bench::PostHead(target, cookie_, type);
  head.agent = "norvaly-soak";
  head.token = token_;
  return bench::Request(shared_.port, head, body);
}

// Timed; false on a lost connection or a 5xx, each counted.
bool Visitor::Send(Kind kind, const std::string& request, Reply& reply, std::size_t keep) {
  // The timing covers failed exchanges too, so lost requests still add samples.
  const auto start = Clock::now();
  const bool ok = connection_.Exchange(request, reply, keep);
  const auto end = Clock::now();
  stats_->ms[kind].push_back(static_cast<float>(std::chrono::duration<double, std::milli>(end - start).count()));
  // Requests started before the warm point are timed but not counted in after_warmup.
  if (start >= shared_.warm) ++stats_->after_warmup[kind];
  if (!ok) {
    stats_->Unexpected(Name(kind) + ": connection lost", connection_.error());
    // A dead or stopped server must not turn the loop into a spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }
  // The id is renewed at login and logout.
  if (!reply.cookie.empty() && !cookie_.empty()) cookie_ = reply.cookie;
  // Any status below 500, 4xx included, counts as delivered; callers check the status themselves.
  if (reply.status >= 500) {
    ++stats_->server_errors[kind];
    stats_->Unexpected(Name(kind) + ": HTTP " + std::to_string(reply.status), reply.body);
    return false;
  }
  return true;
}

// A page as the server draws it now; takes its token and form.
bool Visitor::LoadPage(Kind kind, bool new_session) {
  Reply reply;
  // With the cookie cleared, Get sends none and Send will not adopt the reply's cookie; the check
  // below takes it instead.
  if (new_session) cookie_.clear();
  if (!Send(kind, Get(!new_session), reply, kPageKeep)) return Lost();
  if (new_session) {
    // A new session without a cookie is useless, because every later request would go out without
    // one.
    if (reply.cookie.empty()) {
      stats_->Unexpected("first page: no cookie", reply.body);
      return Lost();
    }
    cookie_ = reply.cookie;
    ++stats_->new_sessions;
  }
  const std::string tag = bench::BodyTag(reply.body);
  token_ = bench::Attribute(tag, "data-iw-token");
  page_ = bench::Attribute(tag, "data-iw-form");
  // A non-200 status, a missing token or a missing form name all leave the visitor without a page.
  if (reply.status != 200 || token_.empty() || page_.empty()) return NoPage(kind, reply);
  // Only the edit page has the record fields. Their value attributes seed shown_, so Find and
  // SaveRecord compare against what the server drew.
  if (page_ == "EditForm") {
    for (const char* id : {"IWDBEDIT1", "IWDBEDIT2", "IWDBEDIT3"}) {
      const std::string input = bench::TagOf(reply.body, id);
      shown_[id] = bench::Attribute(input, "value");
      // The number field is editable only in edit mode; a missing tag or a readonly attribute
      // means browsing.
      if (std::string(id) == "IWDBEDIT1") editing_ = !input.empty() && input.find(" readonly") == std::string::npos;
    }
  }
  return true;
}

bool Visitor::NoPage(Kind kind, const Reply& reply) {
  // Tells an expired-session page from other failures by text in the body; both cases end in Lost.
  if (reply.body.find("会话已过期") != std::string::npos) {
    ++stats_->expired;
    stats_->Unexpected("session expired (page)", Name(kind));
  } else {
    stats_->Unexpected(Name(kind) + ": no page (HTTP " + std::to_string(reply.status) + ")", reply.body);
  }
  return Lost();
}

// Clearing page_ makes the next Act start a new session. Returning false lets callers write return
// Lost().
bool Visitor::Lost() {
  page_.clear();
  token_.clear();
  editing_ = false;
  return false;
}

Visitor::EventAnswer Visitor::Event(Kind kind, const std::string& control, const json& values,
                                    const std::string& event, std::size_t keep) {
  // GridPage builds the same token, control, event, values and params shape but posts it to
  // /$/submit.
  json request = {{"token", token_}, {"control", control}, {"event", event}, {"values", values},
                  {"params", json::object()}};
  EventAnswer out;
  Reply reply;
  // A lost connection leaves the answer at its default, kLost.
  if (!Send(kind, Post("/$/event", "application/json", request.dump()), reply, keep)) {
    Lost();
    return out;
  }
  out.text = reply.body;
  if (reply.status != 200) {
    out.answer = Answer::kOther;
    stats_->Unexpected(Name(kind) + ": HTTP " + std::to_string(reply.status), reply.body);
    return out;
  }
  // When only part of a longer reply was kept, the body cannot be parsed, so only its opening is
  // checked; Search, for example, keeps 4096 bytes of a long result list.
  if (keep != SIZE_MAX && reply.bytes > reply.body.size()) {
    // Only the start was kept; the answer's keys come sorted, an error first.
    if (reply.body.rfind("{\"ops\":", 0) == 0) {
      out.answer = Answer::kOps;
    } else {
      out.answer = Answer::kOther;
      stats_->Unexpected(Name(kind) + ": long answer without ops", reply.body);
    }
    return out;
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which Classify reports as not
  // an object.
  out.body = json::parse(reply.body, nullptr, false);
  Classify(kind, values, out);
  return out;
}

// Keys are checked in a fixed order, so an answer carrying both error and ops counts as an error
// and its ops are not applied.
void Visitor::Classify(Kind kind, const json& values, EventAnswer& out) {
  if (!out.body.is_object()) {
    out.answer = Answer::kOther;
    stats_->Unexpected(Name(kind) + ": answer is not a JSON object", out.text);
  } else if (out.body.contains("error")) {
    out.answer = Answer::kError;
    stats_->Unexpected(Name(kind) + ": error answer", out.body["error"].dump());
  } else if (out.body.contains("expired")) {
    out.answer = Answer::kExpired;
    ++stats_->expired;
    stats_->Unexpected("session expired (event)", kKindNames[kind]);
    // An expired session has no usable page or token any more.
    Lost();
  } else if (out.body.contains("reload")) {
    out.answer = Answer::kReload;
  } else if (out.body.contains("ops") && out.body["ops"].is_array()) {
    out.answer = Answer::kOps;
    ApplyOps(values, out.body["ops"]);
  } else {
    out.answer = Answer::kOther;
    stats_->Unexpected(Name(kind) + ": answer without ops", out.text);
  }
}

// The fields hold what was typed; the server only sends what differs.
void Visitor::ApplyOps(const json& values, const json& ops) {
  // Each sent value is first assumed to have landed (sending IWDBEDIT2 = x sets shown_ to x);
  // value ops below then override it.
  for (const auto& [id, value] : values.items())
    if (shown_.count(id) && value.is_string()) shown_[id] = value.get<std::string>();
  for (const auto& op : ops) {
    // Ops lacking v, a string id or a string op name are skipped.
    if (!op.is_object() || !op.contains("v") || !op.value("id", json()).is_string() ||
        !op.value("op", json()).is_string())
      continue;
    const std::string id = op["id"].get<std::string>(), name = op["op"].get<std::string>();
    if (name == "value" && shown_.count(id) && op["v"].is_string()) shown_[id] = op["v"].get<std::string>();
    // readonly true on the number field means the record has left edit mode.
    if (name == "readonly" && id == "IWDBEDIT1" && op["v"].is_boolean()) editing_ = !op["v"].get<bool>();
  }
}

// An event that must answer with operations on the same page.
bool Visitor::Expect(const EventAnswer& answer, Kind kind) {
  if (answer.answer == Answer::kOps) return true;
  // A reload replaces the page, so it is loaded again to keep token_ and page_ current, but it
  // still counts as a failure.
  if (answer.answer == Answer::kReload) {
    stats_->Unexpected(Name(kind) + ": unexpected reload", answer.text);
    LoadPage(kPage, false);
  }
  return false;
}

// A new session: the first visit, then the login and page its role needs.
void Visitor::Start() {
  // A new session owns no added records, so DeleteOwn adds one before it can delete again.
  own_added_.clear();
  editing_ = false;
  if (!LoadPage(kFirstPage, true)) return;
  // Anonymous visitors stop after the first page.
  if (role_ == Role::kAnonymous) return;
  // Accounts are numbered from 1; slot 7 with 3 editors logs in as editor 2 (7 % 3 + 1).
  const int account = slot_ % (role_ == Role::kEditor ? shared_.editors : shared_.users) + 1;
  const std::string name = role_ == Role::kEditor ? EditorName(account) : UserName(account);
  const std::string password = role_ == Role::kEditor ? EditorPassword(account) : UserPassword(account);
  const EventAnswer login = Event(kLoginOk, "IWBUTTON5", {{"IWEDIT3", name}, {"IWEDIT4", password}});
  if (!Expect(login, kLoginOk)) {
    Lost();
    return;
  }
  // Success is judged from the text: no refusal message, plus an op that disables the login
  // button.
  if (login.text.find("用户名和密码错误") != std::string::npos ||
      login.text.find("\"IWBUTTON5\",\"op\":\"enable\",\"v\":false") == std::string::npos) {
    stats_->Unexpected("login ok: refused", login.text);
    Lost();
    return;
  }
  // Editors go straight on to the edit page.
  if (role_ == Role::kEditor) OpenEditPage();
}

// A link that reloads into another page; true when that page is shown.
bool Visitor::FollowLink(const std::string& control, const std::string& form, const std::string& what) {
  const EventAnswer link = Event(kLink, control);
  // The link must answer with a reload; anything else, an ops answer included, drops the page.
  if (link.answer != Answer::kReload) {
    // A lost request was already counted by Send.
    if (link.answer != Answer::kLost) stats_->Unexpected("link: " + what + " page not opened", link.text);
    return Lost();
  }
  if (!LoadPage(kPage, false)) return false;
  if (page_ != form) {
    stats_->Unexpected("link: page after reload is " + page_, "");
    return Lost();
  }
  return true;
}

void Visitor::OpenEditPage() { FollowLink("IWLINK2", "EditForm", "edit"); }

void Visitor::MainAndBack() {
  if (FollowLink("IWLINK1", "MainForm", "main")) OpenEditPage();
}

void Visitor::Search() {
  const std::string number = kNumberWords[Roll(std::size(kNumberWords))];
  std::string name = kNameWords[Roll(std::size(kNameWords))];
  // Both fields blank would list everything, so three times in four the name falls back to a fixed
  // word.
  if (number.empty() && name.empty() && Roll(4) != 0) name = "试验";  // the whole list only now and then
  // Only 4096 bytes of the answer are kept, so Event judges long answers by their opening.
  Expect(Event(kSearch, "IWBUTTON1", {{"IWEDIT1", number}, {"IWEDIT2", name}}, "click", 4096), kSearch);
}

void Visitor::FailedLogin() {
  std::string name, password = "wrong-" + std::to_string(Roll(1000));
  // The name is an existing editor, a fixed admin name or a made-up one, each paired with a
  // made-up password.
  switch (Roll(3)) {
    case 0: name = EditorName(1 + Roll(shared_.editors)); break;
    case 1: name = "admin"; break;
    default: name = "nobody-" + std::to_string(Roll(1000)); break;
  }
  const EventAnswer answer = Event(kLoginFail, "IWBUTTON5", {{"IWEDIT3", name}, {"IWEDIT4", password}});
  // An ops answer without the refusal text is counted as unexpected.
  if (Expect(answer, kLoginFail) && answer.text.find("用户名和密码错误") == std::string::npos)
    stats_->Unexpected("login failed: no refusal shown", answer.text);
}

void Visitor::DeniedLink() {
  const EventAnswer answer = Event(kLink, "IWLINK2");
  // A plain user must not reach the edit page. If the server reloads anyway, the page is loaded
  // again to stay in step.
  if (answer.answer == Answer::kReload) {
    stats_->Unexpected("link: plain user let into the edit page", answer.text);
    LoadPage(kPage, false);
    return;
  }
  if (Expect(answer, kLink) && answer.text.find("没有此权限") == std::string::npos)
    stats_->Unexpected("link: plain user not told", answer.text);
}

// Leaves a half-done edit as a user would, before moving on.
void Visitor::EndEditing() {
  // Outside edit mode this does nothing, so every editor action can call it first.
  if (!editing_ || page_ != "EditForm") return;
  Expect(Event(kOther, "BTNCANCEL"), kOther);
}

void Visitor::Move() {
  EndEditing();
  // Repeated entries weight the pick: next 3/7, prior 2/7, first and last 1/7 each.
  static const char* const buttons[] = {"BTNNEXT", "BTNNEXT", "BTNNEXT", "BTNPRIOR", "BTNPRIOR", "BTNFIRST",
                                        "BTNLAST"};
  Expect(Event(kMove, buttons[Roll(std::size(buttons))]), kMove);
}

// True when the current record is now the one with this number.
bool Visitor::Find(const std::string& number, Kind kind) {
  EndEditing();
  // The number goes into the search box. After the ops are applied, shown_ holds the current
  // record's number for the check below.
  if (!Expect(Event(kind, "IWBUTTON2", {{"TIWADVEDIT1", number}}), kind)) return false;
  if (shown_["IWDBEDIT1"] != number) {
    stats_->Unexpected("find: current record is not the one looked for", number + " -> " + shown_["IWDBEDIT1"]);
    return false;
  }
  return true;
}

void Visitor::GridPage() {
  EndEditing();
  static const char* const actions[] = {"next", "next", "next", "prev", "first", "last"};
  // Pager actions are sent as a form post of the JSON event. A redirect to / is expected, and the
  // page is loaded again either way.
  const json event = {{"token", token_},
                      {"control", "TIWDBADVWEBGRID1"},
                      {"event", "submit"},
                      {"values", json::object()},
                      {"params", {{"action", actions[Roll(std::size(actions))]}}}};
  Reply reply;
  if (!Send(kGrid, Post("/$/submit", "application/x-www-form-urlencoded", "event=" + http::UrlEncode(event.dump())),
            reply)) {
    Lost();
    return;
  }
  if (reply.status != 303 || reply.location != "/") {
    stats_->Unexpected("grid pager: not sent back to / (HTTP " + std::to_string(reply.status) + " to " +
                           reply.location + ")",
                       reply.body);
    // A redirect to the expired page also counts as an expired session.
    if (reply.location == "/$/expired") ++stats_->expired;
  }
  LoadPage(kPage, false);
}

// Status word of an answer to a change, as the ledger keeps it.
const char* Visitor::Status(const EventAnswer& answer) {
  // Only an ops answer counts as acknowledged; errors, reloads, expiry and other answers are
  // rejected.
  switch (answer.answer) {
    case Answer::kOps: return "ack";
    case Answer::kLost: return "lost";
    default: return "rejected";
  }
}

void Visitor::SaveRecord() {
  // Without own keys there is nothing to save, so the step becomes a move.
  if (own_keys_.empty()) return Move();
  // Keys are taken in turn and wrap around: with 3 keys, the fourth save returns to the first.
  const std::string key = own_keys_[next_key_++ % own_keys_.size()];
  if (!Find(key, kFind)) return;
  if (!Expect(Event(kEdit, "BTNEDIT"), kEdit)) return;
  if (!editing_) {
    stats_->Unexpected("edit: the record is not being edited", "");
    return;
  }
  // The value is unique per slot and save (e.g. soak-e-4-12), so each ledger line names exactly
  // what should be stored.
  const std::string value = "soak-e-" + std::to_string(slot_) + "-" + std::to_string(++saves_);
  const EventAnswer post = Event(kSave, "BTNPOST", {{"IWDBEDIT2", value}});
  // The ledger line is written whatever the answer, so lost and rejected saves are recorded too.
  shared_.ledger->Write({"save", std::to_string(slot_), std::to_string(++sequence_), Status(post), key, value});
  if (post.answer == Answer::kOps && editing_) stats_->Unexpected("save: still editing after the save", post.text);
  EndEditing();
}

void Visitor::AddRecord() {
  EndEditing();
  const EventAnswer add = Event(kAdd, "IWBSBUTTON1");
  // If edit mode was not reached, a blank line records the attempt and nothing is posted.
  if (!Expect(add, kAdd) || !editing_) {
    shared_.ledger->Write({"blank", std::to_string(slot_), std::to_string(++sequence_), Status(add)});
    if (add.answer == Answer::kOps) stats_->Unexpected("add: the new record is not being edited", add.text);
    return;
  }
  ++adds_;
  // Number, name and file are unique per slot and add; slot 2's fifth add posts number soak-a-2-5.
  // with its dot.
  const std::string number = "soak-a-" + std::to_string(slot_) + "-" + std::to_string(adds_) + ".";
  const std::string name = "soak-name-" + std::to_string(slot_) + "-" + std::to_string(adds_);
  const std::string file = "soak-" + std::to_string(slot_) + "-" + std::to_string(adds_) + ".pdf";
  const std::string department = kDepartments[Roll(std::size(kDepartments))];
  const EventAnswer post = Event(kAddPost, "BTNPOST",
                                 {{"IWDBEDIT1", number}, {"IWDBEDIT2", name}, {"IWDBEDIT3", file},
                                  {"IWDBCOMBOBOX1", department}});
  // Both the insert's status and the post's status are recorded.
  shared_.ledger->Write({"add", std::to_string(slot_), std::to_string(++sequence_), Status(add), Status(post),
                         number, name, file, department});
  if (post.answer == Answer::kOps) {
    // Only acknowledged adds become candidates for DeleteOwn.
    own_added_.push_back(number);
    if (editing_) stats_->Unexpected("add post: still editing after the save", post.text);
  }
  EndEditing();
}

void Visitor::DeleteOwn() {
  // With nothing of its own to delete, the session adds a record instead.
  if (own_added_.empty()) return AddRecord();
  const std::size_t pick = static_cast<std::size_t>(Roll(static_cast<int>(own_added_.size())));
  const std::string number = own_added_[pick];
  if (!Find(number, kFind)) return;
  const EventAnswer answer = Event(kDelete, "IWBSBUTTON2");
  Expect(answer, kDelete);
  shared_.ledger->Write({"del", std::to_string(slot_), std::to_string(++sequence_), Status(answer), number});
  // Only an acknowledged delete removes the number; after a lost or rejected one it may be picked
  // again.
  if (answer.answer == Answer::kOps) own_added_.erase(own_added_.begin() + static_cast<long>(pick));
}

void Visitor::Upload() {
  EndEditing();
  const std::string name = "soak-" + std::to_string(slot_) + "-" + std::to_string(++uploads_) + ".bin";
  // The size runs from 1024 to 65536 bytes, since Roll(64513) gives 0..64512.
  const std::size_t size = 1024 + static_cast<std::size_t>(Roll(63 * 1024 + 1));
  std::uint64_t seed = random_();
  std::string bytes = RandomBytes(seed, size);
  const std::string delimiter = std::string("\r\n--") + kBoundary;
  // Up to eight further seeds are tried while the payload contains the delimiter; the ledger gets
  // the seed finally used.
  for (int i = 0; i < 8 && bytes.find(delimiter) != std::string::npos; ++i) bytes = RandomBytes(++seed, size);
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"IWBSFILE1\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + delimiter +
                           "\r\nContent-Disposition: form-data; name=\"fileId\"\r\n\r\n" + std::to_string(size) +
                           "_" + name + delimiter + "--\r\n";
  Reply reply;
  const bool sent = Send(kUpload, Post(kUploadTarget, std::string("multipart/form-data; boundary=") + kBoundary, body),
                         reply);
  // The upload is acknowledged only on a 200 whose body contains an id key.
  const bool ack = sent && reply.status == 200 && reply.body.find("\"id\"") != std::string::npos;
  if (sent && !ack)
    stats_->Unexpected("upload: HTTP " + std::to_string(reply.status), reply.body);
  shared_.ledger->Write({"upload", std::to_string(slot_), std::to_string(++sequence_),
                         ack ? "ack" : (sent ? "rejected" : "lost"), name, std::to_string(size),
                         std::to_string(seed)});
  // Without a delivered request there is nothing to tell the page.
  if (!sent) return;
  // What the page's file widget tells the server after each file.
  Expect(Event(kOther, "IWBSFILE1", json::object(), "fileuploaded"), kOther);
}

}  // namespace soak
