// A browser's request to its session's page: the start address, an event
// (answered with JSON) or a whole-page submit (answered by loading the page
// anew), the page runtime's confirmation and the expired-session page.
// Everything runs under the session's lock, with the session current.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/server.h"
#include "web/form.h"
#include "web/logs.h"
#include "web/session_store.h"

namespace web {

struct EventRequest;

class Dispatcher {
 public:
  struct Settings {
    std::string cookie_name;
    TIWAppFormClass start_page = nullptr;
    std::function<void(Session&)> new_session;  // attaches the application's record
    std::function<void(Session&)> before_request;  // may change the session's page before it answers
  };

  Dispatcher(SessionStore& store, ServerLogs& logs, Settings settings);

  http::Response StartPage(const http::Request& request, const http::Peer& peer);
  http::Response Event(const http::Request& request, const http::Peer& peer);
  http::Response Submit(const http::Request& request, const http::Peer& peer);
  http::Response Confirm(const http::Request& request);
  http::Response Expired(const http::Request& request);

  // What running an event's handler left for its reply.
  struct Outcome {
    Session& session;
    TIWAppForm* form;                   // the page the event was for
    std::optional<std::string> error;   // the handler's, or the new page's
    std::optional<std::string> cookie;  // a renewed session id to set
  };

 private:
  template <class Reply>
  http::Response Dispatch(const http::Request& request, const http::Peer& peer, const std::string& text,
                          Reply& reply);
  std::optional<std::string> Run(Session& session, TIWAppForm* form, Control& control, const TAsyncEvent& handler,
                                 const EventRequest& event);
  std::shared_ptr<Session> NewSession(const http::Request& request, const http::Peer& peer);
  http::StringResponse Busy(const http::Request& request) const;
  int TimeoutMinutes() const;

  SessionStore& store_;
  ServerLogs& logs_;
  const Settings settings_;
};

}  // namespace web
