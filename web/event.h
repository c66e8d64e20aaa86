// The browser's event request: which page, control and event, with the
// values of the page's inputs and the event's parameters.
#pragma once

#include <cstddef>
#include <optional>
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

// What one event may carry. Events are flat maps of texts; anything nested,
// larger or more numerous is refused before it is used.
struct EventLimits {
  std::size_t name_bytes = 256;          // token, control, event and each name
  std::size_t entries = 512;             // values and params together
  std::size_t value_bytes = 256 * 1024;  // an input's text
  std::size_t param_bytes = 8 * 1024;    // an event parameter
};
inline constexpr EventLimits kEventLimits{};

// Reads the JSON of an event; an error text when it is malformed.
std::variant<EventRequest, std::string> ParseEvent(const std::string& text);

}  // namespace web
