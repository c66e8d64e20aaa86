/*
 * Turns browser requests into work on a session. StartPage draws the active page, creating the
 * session and its start page when needed. Confirm accepts a loaded page's token. Event and Submit
 * both go through Dispatch, which checks the method, the origin, the event text, the session and
 * the page token before running a control's handler. The reply object then shapes the outcome:
 * JsonReply sends JSON operations for what changed, and SubmitReply sends a redirect. Every
 * request that works on a session holds that session's lock and sets it as the current session
 * while the work runs.
 */
#include "web/dispatch.h"

#include <nlohmann/json.hpp>

#include "http/util.h"
#include "web/event.h"
#include "web/notice_page.h"
#include "web/pieces.h"
#include "web/request_guard.h"

namespace web {
namespace bhttp = http::bhttp;

namespace {

// Compact output that keeps non-ASCII text as UTF-8, with invalid byte sequences replaced instead
// of throwing, so a bad string in a handler's error or a control's text cannot fail the whole
// reply.
std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An event from the page runtime, answered with what changed on the page.
class JsonReply {
 public:
  explicit JsonReply(const http::Request& request) : request_(request) {}

  // One-flag bodies with no operations, for a session that is gone or a page token that no longer
  // matches.
  http::Response Expired() { return Json({{"expired", true}}); }
  http::Response Reload() { return Json({{"reload", true}}); }

  http::Response Ran(Dispatcher::Outcome& outcome) {
    PieceCollector collector;  // the reply may refer to large shared scripts
    nlohmann::json reply = nlohmann::json::object();
    if (outcome.error) reply["error"] = *outcome.error;
    // If the handler switched to another page, the old page's changes are meaningless, so the
    // reply asks for a reload instead.
    if (outcome.session.ActiveForm() == outcome.form) {
      nlohmann::json ops = nlohmann::json::array();
      try {
        // Bound controls pull their data before changes are read. A failure here is reported only
        // when the handler raised nothing, so the handler's own error wins, and the changes are
        // still collected.
        outcome.form->PrepareRender();
      } catch (const std::exception& e) {
        if (!reply.contains("error")) reply["error"] = e.what();
      }
      outcome.form->CollectChanges(ops);
      reply["ops"] = std::move(ops);
    } else {
      reply["reload"] = true;
    }
    auto messages = outcome.session.TakeMessages();
    if (!messages.empty()) reply["messages"] = messages;
    // Released pages are freed only after the changes above have been read from them.
    outcome.session.DestroyReleasedForms();
    auto answer = PiecesAnswer(request_, bhttp::status::ok, "application/json; charset=UTF-8",
                               collector.Split(JsonText(reply), true));
    // The cookie is present only when the handler asked for a session renewal and the store gave a
    // new id.
    if (outcome.cookie) answer.set(bhttp::field::set_cookie, *outcome.cookie);
    return answer;
  }

 private:
  http::Response Json(const nlohmann::json& body) {
    return http::MakeResponse(request_, bhttp::status::ok, "application/json; charset=UTF-8", JsonText(body));
  }
  const http::Request& request_;
};

// A whole-page submit: the browser then loads the page anew, where any
// error waits as a message.
class SubmitReply {
 public:
  explicit SubmitReply(const http::Request& request) : request_(request) {}

  http::Response Expired() { return ToPage("/$/expired", std::nullopt); }
  http::Response Reload() { return ToPage("/", std::nullopt); }

  // Any error is kept as a session message and shows on the page the redirect loads.
  http::Response Ran(Dispatcher::Outcome& outcome) {
    if (outcome.error) outcome.session.ShowMessage(*outcome.error);
    outcome.session.DestroyReleasedForms();
    return ToPage("/", outcome.cookie);
  }

 private:
  http::Response ToPage(const std::string& target, const std::optional<std::string>& cookie) {
    // A 303 makes the browser follow with a GET, so reloading the page does not post the form
    // again.
    auto response = http::PlainText(request_, bhttp::status::see_other, "");
    response.set(bhttp::field::location, target);
    if (cookie) response.set(bhttp::field::set_cookie, *cookie);
    return response;
  }
  const http::Request& request_;
};

// The event text of a submit is the form field "event".
std::string SubmittedEvent(const std::string& body) {
  // The first "event" field wins. Without one the text is empty, and ParseEvent judges it like any
  // other text.
  for (auto& [name, value] : http::ParseQuery(body))
    if (name == "event") return value;
  return "";
}

TAsyncEvent HandlerOf(Control& control, const std::string& event) {
  // A click maps to OnAsyncClick even when that is empty. Custom events match by name, first match
  // first. An empty result makes Dispatch answer 400.
  if (event == "click") return control.OnAsyncClick;
  for (const auto& custom : control.CustomAsyncEvents)
    if (custom.EventName == event) return custom.OnAsyncEvent;
  return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(SessionStore& store, ServerLogs& logs, Settings settings)
    : store_(store), logs_(logs), settings_(std::move(settings)) {}

int Dispatcher::TimeoutMinutes() const {
  // Whole minutes, rounded down: a limit of 90 seconds shows as 1.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(store_.limits().timeout).count());
}

std::shared_ptr<Session> Dispatcher::NewSession(const http::Request& request, const http::Peer& peer) {
  std::shared_ptr<Session> session = store_.Create(peer.address);
  // The store can refuse to create a session; StartPage then answers with the busy page.
  if (!session) return nullptr;
  auto [path, query] = http::SplitTarget(request.target());
  session->last_path = std::string(path);
  session->last_query = std::string(query);
  {
    // Nobody knows the id yet, so no request of the session can run here.
    CurrentSessionScope scope(session.get());
    if (settings_.new_session) settings_.new_session(*session);
  }
  logs_.SessionCreated(*session, request[bhttp::field::user_agent]);
  return session;
}

http::StringResponse Dispatcher::Busy(const http::Request& request) const {
  auto response = HtmlAnswer(request, bhttp::status::service_unavailable,
                             NoticePage(settings_.cookie_name, "服务器繁忙", "当前访问人数过多，请稍后再试。"));
  // Tells clients to wait 60 seconds before trying again.
  response.set(bhttp::field::retry_after, "60");
  return response;
}

http::Response Dispatcher::StartPage(const http::Request& request, const http::Peer& peer) {
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
    return http::PlainText(request, bhttp::status::method_not_allowed, "Method not allowed");
  const std::string id = SessionIdOf(request, settings_.cookie_name);
  std::shared_ptr<Session> session = store_.Find(id);
  const bool is_new = !session;
  if (!session) {
    // An id the store still reports as expired gets the expired notice instead of a silent new
    // session.
    if (!id.empty() && store_.TakeExpired(id)) return Expired(request);
    session = NewSession(request, peer);
    if (!session) return Busy(request);
  }
  std::lock_guard lock(session->Lock());
  // The session can end between Find and taking its lock, so this is checked again under the lock.
  if (session->Ended()) return HtmlAnswer(request, bhttp::status::ok, ExpiredNotice(settings_.cookie_name, TimeoutMinutes()));
  session->Touch();
  CurrentSessionScope scope(session.get());
  session->last_address = peer.address;
  if (settings_.before_request) settings_.before_request(*session);

  Pieces page;
  bhttp::status status = bhttp::status::ok;
  try {
    TIWAppForm* form = session->ActiveForm();
    // The first visit of a session creates and shows the start page.
    if (!form) {
      form = session->CreateForm(settings_.start_page);
      form->Show();
    }
    page = form->RenderPagePieces();
    form->PackScripts();
  } catch (const std::exception& e) {
    // A failure while drawing becomes a 500 notice page; the session itself stays.
    page = {std::make_shared<const std::string>(NoticePage(settings_.cookie_name, "错误", e.what()))};
    status = bhttp::status::internal_server_error;
  }
  session->DestroyReleasedForms();
  // Touched again after drawing, so time spent rendering does not count toward the time-out.
  session->Touch();
  auto response = PiecesAnswer(request, status, "text/html; charset=UTF-8", std::move(page));
  ProtectPage(response);
  // Only a newly made session sends its id cookie.
  if (is_new)
    response.set(bhttp::field::set_cookie, SessionCookie(settings_.cookie_name, session->Id(), peer.secure));
  return response;
}

// The page that says the session ended. Its id is forgotten and its cookie
// dropped here, so that "重新开始" starts a new session at once.
http::Response Dispatcher::Expired(const http::Request& request) {
  const std::string id = SessionIdOf(request, settings_.cookie_name);
  auto response = HtmlAnswer(request, bhttp::status::ok, ExpiredNotice(settings_.cookie_name, TimeoutMinutes()));
  // The cookie is dropped only when its id is no longer live; a live session keeps its cookie.
  if (!id.empty() && !store_.Find(id)) {
    store_.TakeExpired(id);
    response.set(bhttp::field::set_cookie, SessionCookie(settings_.cookie_name, ""));
  }
  return response;
}

// Sent by the page runtime once a page has loaded: the session belongs to
// a real browser and is kept for the full time-out.
http::Response Dispatcher::Confirm(const http::Request& request) {
  if (request.method() != bhttp::verb::post)
    return http::PlainText(request, bhttp::status::method_not_allowed, "Method not allowed");
  if (CrossSite(request)) return http::PlainText(request, bhttp::status::forbidden, "Cross-site request refused");
  std::shared_ptr<Session> session = store_.Find(SessionIdOf(request, settings_.cookie_name));
  if (!session) return http::PlainText(request, bhttp::status::not_found, "Not found");
  std::lock_guard lock(session->Lock());
  TIWAppForm* form = session->ActiveForm();
  // A wrong token gets the same 404 as an unknown session, so the two cases cannot be told apart.
  if (session->Ended() || !form || form->Token() != request.body())
    return http::PlainText(request, bhttp::status::not_found, "Not found");
  session->Confirm();
  session->Touch();
  return http::PlainText(request, bhttp::status::no_content, "");
}

http::Response Dispatcher::Event(const http::Request& request, const http::Peer& peer) {
  JsonReply reply(request);
  return Dispatch(request, peer, request.body(), reply);
}

http::Response Dispatcher::Submit(const http::Request& request, const http::Peer& peer) {
  SubmitReply reply(request);
  return Dispatch(request, peer, SubmittedEvent(request.body()), reply);
}

// The method, origin and event text are checked before any session is found, so malformed requests
// never take a session's lock.
template <class Reply>
http::Response Dispatcher::Dispatch(const http::Request& request, const http::Peer& peer, const std::string& text,
                                    Reply& reply) {
  if (request.method() != bhttp::verb::post)
    return http::PlainText(request, bhttp::status::method_not_allowed, "Method not allowed");
  // Events come from our own pages only.
  if (CrossSite(request)) return http::PlainText(request, bhttp::status::forbidden, "Cross-site request refused");
  auto parsed = ParseEvent(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return http::PlainText(request, bhttp::status::bad_request, *error);
  const EventRequest& event = std::get<EventRequest>(parsed);

  std::shared_ptr<Session> session = store_.Find(SessionIdOf(request, settings_.cookie_name));
  if (!session) return reply.Expired();
  std::lock_guard lock(session->Lock());
  if (session->Ended()) return reply.Expired();
  session->Touch();
  CurrentSessionScope scope(session.get());
  session->last_address = peer.address;
  if (settings_.before_request) settings_.before_request(*session);

  TIWAppForm* form = session->ActiveForm();
  // A missing page or a mismatched token means the browser holds a stale page, so it is told to
  // reload.
  if (!form || form->Token() != event.token) return reply.Reload();
  // A valid event also proves a real browser, just like Confirm.
  session->Confirm();
  Control* control = form->FindControl(event.control);
  if (!control) return http::PlainText(request, bhttp::status::bad_request, "Bad request: no control " + event.control);
  const TAsyncEvent handler = HandlerOf(*control, event.event);
  if (!handler)
    return http::PlainText(request, bhttp::status::bad_request,
                           "Bad request: no event " + event.event + " on " + event.control);

  // The error comes from Run; the cookie is filled below only when the session is renewed.
  Outcome outcome{*session, form, Run(*session, form, *control, handler, event), std::nullopt};
  if (session->TakeRenewRequest())
    if (auto id = store_.Renew(*session)) outcome.cookie = SessionCookie(settings_.cookie_name, *id, peer.secure);
  http::Response answer = reply.Ran(outcome);
  // Scripts are packed after the reply is built. The active page may differ from form if the
  // handler switched pages.
  if (TIWAppForm* active = session->ActiveForm()) active->PackScripts();
  session->Touch();
  return answer;
}

// Runs the event's handler on the page; the error it raised, if any. A page
// switch that failed half-way, or whose new page cannot even be drawn,
// leaves the user where he was, so that he can read the error.
std::optional<std::string> Dispatcher::Run(Session& session, TIWAppForm* form, Control& control,
                                           const TAsyncEvent& handler, const EventRequest& event) {
  try {
    // Values go to controls first, then to bound data, then the handler runs. Any exception at any
    // step stops the steps after it.
    form->ReceiveValues(event.values);
    // Typed values reach their data first; if that fails the handler does not run.
    form->SubmitValues();
    handler(&control, event.params);
    // The new page prepares inside the try, so a page that cannot be drawn counts as the handler's
    // error and the old page is kept.
    if (session.ActiveForm() != form && session.ActiveForm()) session.ActiveForm()->PrepareRender();
  } catch (const std::exception& e) {
    session.KeepForm(form);
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace web
