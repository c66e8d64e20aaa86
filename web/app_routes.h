// Plain GET requests that the application answers beside its pages: a
// standard's file, the list of standards and its exports. They never start
// a session; they see the visitor's live one, if any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"
#include "web/session.h"

namespace web {

// `rest` is the decoded path after the route's prefix. A handler that reads
// the session's data takes the session's lock for it.
using AppRoute =
    std::function<http::Response(const http::Request& request, std::string_view rest, Session* session)>;

// Registered once when the program starts, before the server listens.
// Prefixes start with "/$/" and end with "/" or name a whole path.
void RegisterAppRoute(std::string prefix, AppRoute route);

// The route for a decoded path, and the rest after its prefix; the longest
// matching prefix wins.
const AppRoute* FindAppRoute(std::string_view path, std::string_view& rest);

// Requests whose body streams instead of being read whole (a file sent to
// be imported): decided from the header alone, with the visitor's live
// session if any, as an answer at once or a sink for the body. Registered
// like the routes above, for whole paths.
using AppUploadRoute =
    std::function<http::UploadDecision(const http::Request& header, const std::shared_ptr<Session>& session)>;
void RegisterAppUploadRoute(std::string path, AppUploadRoute route);
const AppUploadRoute* FindAppUploadRoute(std::string_view path);

}  // namespace web
