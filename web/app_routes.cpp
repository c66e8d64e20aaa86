/*
 * Keeps two registries of application routes, each a map in a function-local static that is built
 * on first use. Upload routes are found by their exact path, and ordinary routes by their longest
 * matching prefix. No lock guards the maps, so registration belongs before requests arrive.
 * Registering a path again replaces its route.
 */
#include "web/app_routes.h"

#include <map>

namespace web {

namespace {

// std::less<> lets find take a string_view without building a string.
std::map<std::string, AppRoute, std::less<>>& Routes() {
  static std::map<std::string, AppRoute, std::less<>> routes;
  return routes;
}

std::map<std::string, AppUploadRoute, std::less<>>& UploadRoutes() {
  static std::map<std::string, AppUploadRoute, std::less<>> routes;
  return routes;
}

}  // namespace

void RegisterAppUploadRoute(std::string path, AppUploadRoute route) {
  UploadRoutes()[std::move(path)] = std::move(route);
}

const AppUploadRoute* FindAppUploadRoute(std::string_view path) {
  const auto found = UploadRoutes().find(path);
  return found == UploadRoutes().end() ? nullptr : &found->second;
}

void RegisterAppRoute(std::string prefix, AppRoute route) { Routes()[std::move(prefix)] = std::move(route); }

// Every prefix is tried. One ending in "/" matches any path starting with it, and any other
// matches only the identical path; the longest match wins. For "/$/std/" and "/$/std/list/", the
// path "/$/std/list/a.csv" picks the second, with rest "a.csv". A whole-path match leaves rest
// empty, and rest is untouched when nothing matches.
const AppRoute* FindAppRoute(std::string_view path, std::string_view& rest) {
  const AppRoute* found = nullptr;
  std::size_t found_length = 0;
  for (const auto& [prefix, route] : Routes()) {
    const bool whole = prefix.back() != '/' && path == prefix;
    if ((whole || (prefix.back() == '/' && path.starts_with(prefix))) && prefix.size() >= found_length) {
      found = &route;
      found_length = prefix.size();
    }
  }
  if (found) rest = path.substr(found_length);
  return found;
}

}  // namespace web
