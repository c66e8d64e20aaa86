// The browser's event request: which page, control and event, with the
// values of the page's inputs and the event's parameters.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "web/controls.h"

namespace web {

struct EventRequest {
  std::string token, control, event;
  std::vector<std::pair<std::string, std::string>> values;
  TEventParams params;
};

// Reads the JSON of an event; an error text when it is malformed.
std::variant<EventRequest, std::string> ParseEvent(const std::string& text);

}  // namespace web
