// ParseEvent must accept exactly the well-formed events and carry their
// fields over unchanged; checked against a separate reading of the JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "web/event.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto result = web::ParseEvent(text);

  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  bool well_formed = !body.is_discarded() && body.is_object();
  if (well_formed)
    for (const char* key : {"token", "control", "event"}) {
      auto it = body.find(key);
      well_formed = well_formed && it != body.end() && it->is_string();
    }
  for (const char* key : {"values", "params"}) {
    if (!well_formed) break;
    auto it = body.find(key);
    well_formed = it == body.end() || it->is_object();
  }

  auto* event = std::get_if<web::EventRequest>(&result);
  Check(well_formed == (event != nullptr), "accepted exactly the well-formed events");
  if (!event) {
    Check(!std::get<std::string>(result).empty(), "a refusal says why");
    return 0;
  }
  Check(event->token == body["token"].get<std::string>(), "token kept");
  Check(event->control == body["control"].get<std::string>(), "control kept");
  Check(event->event == body["event"].get<std::string>(), "event kept");

  std::size_t strings = 0;
  if (body.contains("values"))
    for (auto& [name, value] : body["values"].items())
      if (value.is_string()) {
        Check(strings < event->values.size(), "every string value kept");
        Check(event->values[strings].first == name, "value names kept in order");
        Check(event->values[strings].second == value.get<std::string>(), "values kept");
        ++strings;
      }
  Check(strings == event->values.size(), "only string values kept");

  // Values() lives with the controls; the count is what this unit decides.
  const std::size_t params = body.contains("params") ? body["params"].size() : 0;
  Check(static_cast<std::size_t>(event->params.Count()) == params, "every parameter kept");
  return 0;
}
