#include "web/event.h"

#include <nlohmann/json.hpp>

namespace web {
namespace {

// Reads the event as it streams by, with no tree built: nesting, counts and
// sizes are refused on sight, so nothing recursive ever sees the input.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EventReader(EventRequest& event) : event_(event) {}

  const std::string& error() const { return error_; }

  bool null() override { return Scalar(""); }
  bool boolean(bool value) override { return Scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return Scalar(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text); }
  bool binary(binary_t&) override { return Fail(kShape); }
  bool string(string_t& value) override { return Scalar(std::move(value)); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) return ++depth_, true;
    if (depth_ == 1 && (key_ == "values" || key_ == "params") && !seen_map_[key_ == "params"]) {
      seen_map_[key_ == "params"] = true;
      map_ = key_ == "params" ? Map::params : Map::values;
      return ++depth_, true;
    }
    return Fail(kShape);
  }
  bool end_object() override {
    --depth_;
    map_ = Map::none;
    return true;
  }
  bool start_array(std::size_t) override { return Fail(kShape); }
  bool end_array() override { return Fail(kShape); }

  bool key(string_t& name) override {
    if (name.size() > kEventLimits.name_bytes) return Fail("Bad request: a name in the event is too long");
    if (depth_ == 2 && ++entries_ > kEventLimits.entries) return Fail("Bad request: the event has too many values");
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Fail("Bad request: the event is not JSON");
  }

  bool complete() const { return seen_[0] && seen_[1] && seen_[2]; }

 private:
  static constexpr const char* kShape = "Bad request: an event holds names with texts only";
  enum class Map { none, values, params };

  bool Fail(const char* text) {
    if (error_.empty()) error_ = text;
    return false;
  }

  bool Scalar(std::string value) {
    if (depth_ == 0) return Fail("Bad request: the event is not JSON");
    if (depth_ == 1) {
      static const char* const names[] = {"token", "control", "event"};
      std::string* targets[] = {&event_.token, &event_.control, &event_.event};
      for (int i = 0; i < 3; ++i)
        if (key_ == names[i]) {
          if (value.size() > kEventLimits.name_bytes) return Fail("Bad request: a name in the event is too long");
          *targets[i] = std::move(value);
          seen_[i] = true;
          return true;
        }
      // Other names are not ours and are passed over; the two maps must be maps.
      return key_ == "values" || key_ == "params" ? Fail(kShape) : true;
    }
    if (map_ == Map::values) {
      if (value.size() > kEventLimits.value_bytes) return Fail("Bad request: a value in the event is too long");
      event_.values.emplace_back(std::move(key_), std::move(value));
      return true;
    }
    if (value.size() > kEventLimits.param_bytes) return Fail("Bad request: an event parameter is too long");
    event_.params.Add(std::move(key_), std::move(value));
    return true;
  }

  EventRequest& event_;
  std::string error_;
  std::string key_;
  int depth_ = 0;
  Map map_ = Map::none;
  std::size_t entries_ = 0;
  bool seen_[3] = {false, false, false};
  bool seen_map_[2] = {false, false};
};

}  // namespace

std::variant<EventRequest, std::string> ParseEvent(const std::string& text) {
  EventRequest event;
  EventReader reader(event);
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) return reader.error().empty() ? std::string("Bad request: the event is not JSON") : reader.error();
  if (!reader.complete()) return std::string("Bad request: token, control and event are needed");
  return event;
}

}  // namespace web
