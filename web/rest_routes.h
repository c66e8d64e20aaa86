// REST events addressed to a page's control under "/$iwbs/": plain ones,
// and uploads, whose bodies stream to the upload folder before the event
// runs. A REST request never starts a session.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http/server.h"
#include "web/rest.h"
#include "web/session_store.h"

namespace web {

class RestRoutes {
 public:
  RestRoutes(SessionStore& store, std::string cookie_name, const std::atomic<bool>& stopping);

  // Whether a request path is ours.
  static bool Handles(const std::string& decoded_path);

  http::Response Handle(const http::Request& request);
  // From the header alone: nothing for a body read as usual, else an answer
  // at once or where the body goes.
  std::optional<http::UploadDecision> RouteUpload(const http::Request& header);

 private:
  // Runs the REST event named by rest in the session, under its lock.
  http::Response Run(const http::Request& request, const std::shared_ptr<Session>& session, const std::string& rest,
                     TIWRestRequest& files);
  std::optional<http::Response> RefuseUpload(const http::Request& header, const std::shared_ptr<Session>& session,
                                             const std::string& rest);

  SessionStore& store_;
  const std::string cookie_name_;
  const std::atomic<bool>& stopping_;
};

}  // namespace web
