// ParseEvent must accept exactly the well-formed events and carry their
// fields over unchanged; checked against a separate reading of the JSON by
// the library's tree parser. Well-formed: an object whose token, control and
// event are texts, whose values and params, each at most once, are maps of
// scalars, whose other members are scalars, and which keeps the limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "web/event.h"
#include "check.h"

namespace {

using nlohmann::json;

// What the tree parser's callback sees that the tree no longer shows:
// repeated maps, every member of the maps, and long names.
struct Seen {
  int values_maps = 0, params_maps = 0;
  std::size_t entries = 0;
  bool long_name = false;
  std::string top_key;
};

bool Scalar(const json& value) { return !value.is_object() && !value.is_array(); }

bool WellFormed(const json& body, const Seen& seen) {
  if (body.is_discarded() || !body.is_object() || seen.long_name) return false;
  if (seen.values_maps > 1 || seen.params_maps > 1 || seen.entries > web::kEventLimits.entries) return false;
  for (const char* key : {"token", "control", "event"}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().size() > web::kEventLimits.name_bytes)
      return false;
  }
  for (auto& [name, value] : body.items()) {
    if (name != "values" && name != "params") {
      if (!Scalar(value)) return false;
      continue;
    }
    if (!value.is_object()) return false;
    const std::size_t limit = name == "values" ? web::kEventLimits.value_bytes : web::kEventLimits.param_bytes;
    for (auto& [member, inner] : value.items())
      if (!Scalar(inner) || (inner.is_string() && inner.get<std::string>().size() > limit)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto result = web::ParseEvent(text);

  Seen seen;
  json::parser_callback_t callback = [&seen](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key) return true;
    const std::string name = parsed.get<std::string>();
    seen.long_name = seen.long_name || name.size() > web::kEventLimits.name_bytes;
    if (depth == 1) {
      seen.top_key = name;
      seen.values_maps += name == "values";
      seen.params_maps += name == "params";
    } else if (depth == 2 && (seen.top_key == "values" || seen.top_key == "params")) {
      ++seen.entries;
    }
    return true;
  };
  const json body = json::parse(text, callback, false);

  auto* event = std::get_if<web::EventRequest>(&result);
  Check(WellFormed(body, seen) == (event != nullptr), "accepted exactly the well-formed events");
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
      if (value.is_string()) ++strings;
  Check(strings == event->values.size(), "exactly the text values kept");
  for (const auto& [name, value] : event->values) {
    Check(body["values"].contains(name), "value names kept");
    Check(body["values"][name] == value, "values kept");
  }

  // Values() lives with the controls; the count is what this unit decides.
  const std::size_t params = body.contains("params") ? body["params"].size() : 0;
  Check(static_cast<std::size_t>(event->params.Count()) == params, "every parameter kept");
  return 0;
}
