/*
 * Turns the JSON text of a browser event into an EventRequest without building a tree. ParseEvent
 * drives the library's SAX parser with an EventReader, which tracks the depth and the current key
 * as each token arrives. At the top level it takes the token, control and event texts; inside the
 * "values" and "params" objects it collects name/value pairs. Returning false stops the parse and
 * keeps the first error text. Take then copies the collected maps into the request, and ParseEvent
 * turns a failed parse or a missing name into an error text.
 */
#include "web/event.h"

#include <map>

#include <nlohmann/json.hpp>

namespace web {
namespace {

// Reads the event as it streams by, with no tree built: nesting, counts and
// sizes are refused on sight, so nothing recursive ever sees the input.
// Within a map a repeated name keeps its last value, as a JSON object does.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  const std::string& error() const { return error_; }

  // Scalars other than strings are kept as their JSON text, such as "true" or "12", and marked as
  // not text.
  bool null() override { return Scalar("null", false); }
  bool boolean(bool value) override { return Scalar(value ? "true" : "false", false); }
  bool number_integer(number_integer_t value) override { return Scalar(std::to_string(value), false); }
  bool number_unsigned(number_unsigned_t value) override { return Scalar(std::to_string(value), false); }
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text, false); }
  bool binary(binary_t&) override { return Fail(kShape); }
  bool string(string_t& value) override { return Scalar(std::move(value), true); }

  // Depth 0 is the outer object. At depth 1 only a "values" or "params" object may open, each at
  // most once, and any object deeper than that fails.
  bool start_object(std::size_t) override {
    if (depth_ == 0) return ++depth_, true;
    // seen_map_ is indexed by this bool: slot 0 is values, slot 1 is params.
    const bool values = key_ == "values", params = key_ == "params";
    if (depth_ != 1 || !(values || params) || seen_map_[params]) return Fail(kShape);
    seen_map_[params] = true;
    map_ = params ? &params_ : &values_;
    return ++depth_, true;
  }
  bool end_object() override {
    --depth_;
    map_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override { return Fail(kShape); }
  bool end_array() override { return Fail(kShape); }

  bool key(string_t& name) override {
    if (name.size() > kEventLimits.name_bytes) return Fail("Bad request: a name in the event is too long");
    // entries_ counts every key at depth 2 across both maps, repeats included. So a single name
    // sent 600 times fails even though it would keep only one entry.
    if (depth_ == 2 && ++entries_ > kEventLimits.entries) return Fail("Bad request: the event has too many values");
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Fail("Bad request: the event is not JSON");
  }

  // The event read, or nothing when token, control or event is missing.
  std::optional<EventRequest> Take() {
    if (!seen_[0] || !seen_[1] || !seen_[2]) return std::nullopt;
    // Values that were not JSON strings are dropped here, while params keep them as their JSON
    // text.
    for (auto& [name, value] : values_.entries)
      if (value.is_text) event_.values.emplace_back(name, std::move(value.text));
    for (auto& [name, value] : params_.entries) event_.params.Add(name, std::move(value.text));
    return std::move(event_);
  }

 private:
  static constexpr const char* kShape = "Bad request: an event holds names with texts only";
  struct Value {
    std::string text;
    bool is_text;
  };
  // Names in the order first seen, each with its last value.
  struct Map {
    std::vector<std::pair<std::string, Value>> entries;
    std::map<std::string, std::size_t> index;
    std::size_t limit;
    void Set(std::string name, Value value) {
      // index maps a name to its slot in entries, and a repeat overwrites in place. So
      // {"E1":"a","E1":"b"} leaves one entry E1 holding "b" at the first position.
      auto [it, added] = index.try_emplace(name, entries.size());
      if (added)
        entries.emplace_back(std::move(name), std::move(value));
      else
        entries[it->second].second = std::move(value);
    }
  };

  bool Fail(const char* text) {
    // The first failure's text is kept, and later calls do not overwrite it.
    if (error_.empty()) error_ = text;
    return false;
  }

  bool Scalar(std::string value, bool is_text) {
    // A scalar outside any object means the input as a whole is not an object.
    if (depth_ == 0) return Fail("Bad request: the event is not JSON");
    if (depth_ == 1) return TopLevel(std::move(value), is_text);
    // map_ is set at depth 2, because start_object assigns it before raising the depth to 2.
    if (value.size() > map_->limit)
      return Fail(map_ == &values_ ? "Bad request: a value in the event is too long"
                                   : "Bad request: an event parameter is too long");
    map_->Set(std::move(key_), {std::move(value), is_text});
    return true;
  }

  bool TopLevel(std::string value, bool is_text) {
    static const char* const names[] = {"token", "control", "event"};
    std::string* targets[] = {&event_.token, &event_.control, &event_.event};
    for (int i = 0; i < 3; ++i)
      if (key_ == names[i]) {
        if (!is_text) return Fail("Bad request: token, control and event are needed");
        if (value.size() > kEventLimits.name_bytes) return Fail("Bad request: a name in the event is too long");
        *targets[i] = std::move(value);
        seen_[i] = true;
        return true;
      }
    // Other names are not ours and are passed over; the two maps must be maps.
    return key_ == "values" || key_ == "params" ? Fail(kShape) : true;
  }

  EventRequest event_;
  std::string error_;
  std::string key_;
  int depth_ = 0;
  Map values_{{}, {}, kEventLimits.value_bytes};
  Map params_{{}, {}, kEventLimits.param_bytes};
  Map* map_ = nullptr;
  std::size_t entries_ = 0;
  bool seen_[3] = {false, false, false};
  bool seen_map_[2] = {false, false};
};

}  // namespace

std::variant<EventRequest, std::string> ParseEvent(const std::string& text) {
  EventReader reader;
  // The last argument asks for strict parsing, so any text after the closing brace fails the
  // parse.
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) return reader.error().empty() ? std::string("Bad request: the event is not JSON") : reader.error();
  auto event = reader.Take();
  if (!event) return std::string("Bad request: token, control and event are needed");
  return std::move(*event);
}

}  // namespace web
