/*
 * Checks where a request comes from, and reads and writes the session cookie.
 */
#include "web/request_guard.h"

#include "http/util.h"

namespace web {
namespace bhttp = http::bhttp;

bool CrossSite(const http::Request& request) {
  const auto origin = request[bhttp::field::origin];
  const std::string host(request[bhttp::field::host]);
  // An Origin other than the Host under http or https counts as cross-site. With no Origin, only a
  // Sec-Fetch-Site of "cross-site" does, so "same-site" passes.
  if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) return true;
  return request["Sec-Fetch-Site"] == "cross-site";
}

std::string SessionIdOf(const http::Request& request, const std::string& cookie_name) {
  return http::CookieValue(request[bhttp::field::cookie], cookie_name);
}

std::string SessionCookie(const std::string& cookie_name, const std::string& id, bool secure) {
  const std::string flags = secure ? "; HttpOnly; Secure; SameSite=Lax" : "; HttpOnly; SameSite=Lax";
  // Max-Age=0 with the same Path drops the cookie.
  if (id.empty()) return cookie_name + "=; Path=/; Max-Age=0" + flags;
  return cookie_name + "=" + id + "; Path=/" + flags;
}

}  // namespace web
