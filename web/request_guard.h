// What every request to a session is checked and marked with: where it
// comes from, and the session cookie.
#pragma once

#include <string>

#include "http/server.h"

namespace web {

// A request sent by another site's page (Origin or Sec-Fetch-Site): events,
// submits and uploads come from our own pages only.
bool CrossSite(const http::Request& request);

// The id in the session cookie, or empty.
std::string SessionIdOf(const http::Request& request, const std::string& cookie_name);

// Set-Cookie for the session id; an empty id drops the cookie. Lax, not
// Strict: a link from a mail or the intranet portal must arrive with the
// cookie, or the user would find himself logged out; what changes anything
// carries the page's token and is checked for origin instead. Secure when
// the page came over HTTPS, so the browser never sends it in clear.
std::string SessionCookie(const std::string& cookie_name, const std::string& id, bool secure = false);

}  // namespace web
