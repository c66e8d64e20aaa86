#include "web/event.h"

#include <nlohmann/json.hpp>

namespace web {

std::variant<EventRequest, std::string> ParseEvent(const std::string& text) {
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::string("Bad request: the event is not JSON");
  EventRequest event;
  for (auto [key, target] : {std::pair{"token", &event.token}, {"control", &event.control}, {"event", &event.event}}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::string("Bad request: token, control and event are needed");
    *target = it->get<std::string>();
  }
  auto values = body.find("values");
  auto params = body.find("params");
  if ((values != body.end() && !values->is_object()) || (params != body.end() && !params->is_object()))
    return std::string("Bad request: values and params must be objects");
  if (values != body.end())
    for (auto& [name, value] : values->items())
      if (value.is_string()) event.values.emplace_back(name, value.get<std::string>());
  if (params != body.end())
    for (auto& [name, value] : params->items())
      event.params.Add(name, value.is_string() ? value.get<std::string>() : value.dump());
  return event;
}

}  // namespace web
