/*
 * Feeds ParseEvent a table of request texts and checks that each one is either parsed into an
 * EventRequest or refused. A refusal must contain the expected part of the error. The cases cover
 * nesting 60000 levels deep, 600 parameters, over-long names, values and parameters, duplicate
 * keys, missing required keys, and text that is not one JSON object. The fields of the first
 * accepted case are then read back.
 */
#include <gtest/gtest.h>

#include <variant>

#include "web/event.h"

namespace {

// Events are flat maps of texts: anything else is refused before it is used,
// however deep, wide or long, and without recursing over the input.
TEST(EventRequest, FlatTextMapsOnly) {
  const std::string head = R"({"token":"t","control":"C","event":"click",)";
  std::string deep_object;
  // Each deep case nests 60000 levels, and the cases place them inside params, inside values,
  // under an ignored extra key, and at the top level.
  for (int i = 0; i < 60000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(60000, '}');
  const std::string deep_array = std::string(60000, '[') + std::string(60000, ']');
  std::string many = "{";
  // Builds one object with 600 keys, k0 through k599, each holding "v"; only the first key has no
  // leading comma.
  for (int i = 0; i < 600; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  many += "}";
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // part of the refusal
  } cases[] = {
      {head + R"("values":{"A":"1"},"params":{"p":"x","n":3,"b":true,"z":null}})", true, ""},
      {R"({"token":"t","control":"C","event":"click"})", true, ""},
      {head + R"("extra":"ignored","values":{}})", true, ""},
      {head + R"("params":{"p":)" + deep_object + "}}", false, "names with texts only"},
      {head + R"("values":{"p":)" + deep_array + "}}", false, "names with texts only"},
      {head + R"("extra":)" + deep_object + "}", false, "names with texts only"},
      {deep_array, false, "names with texts only"},
      {deep_object, false, "names with texts only"},
      {head + R"("params":{"row":[1,2]}})", false, "names with texts only"},
      {head + R"("values":"A"})", false, "names with texts only"},
      {head + R"("values":{},"values":{}})", false, "names with texts only"},
      {head + R"("params":)" + many + "}", false, "too many"},
      {head + R"("params":{"row":")" + std::string(9000, 'r') + "\"}}", false, "parameter is too long"},
      {head + R"("values":{"A":")" + std::string(300 * 1024, 'v') + "\"}}", false, "value in the event is too long"},
      {head + R"("values":{")" + std::string(300, 'n') + "\":\"v\"}}", false, "name in the event is too long"},
      {R"({"token":"t","control":"C"})", false, "token, control and event"},
      {R"({"token":"t","control":"C","event":{}})", false, "names with texts only"},
      {R"("just text")", false, "not JSON"},
      {R"({"token":"t","control":"C","event":"e"} trailing)", false, "not JSON"},
      {"", false, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto parsed = web::ParseEvent(c.text);
    if (c.ok) {
      // If an accepted case is refused, the refusal text is printed with the failure.
      ASSERT_TRUE(std::holds_alternative<web::EventRequest>(parsed)) << std::get<std::string>(parsed);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      // The expected error is matched as a substring of the refusal, not as the whole text.
      EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos) << std::get<std::string>(parsed);
    }
  }
  // The first case mixes a text, a number, a boolean and a null in params: the number and boolean
  // read back as their JSON text "3" and "true", and Count is 4, so the null key is still counted.
  auto event = std::get<web::EventRequest>(web::ParseEvent(cases[0].text));
  EXPECT_EQ(event.token, "t");
  EXPECT_EQ(event.values, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_EQ(event.params.Values("p"), "x");
  EXPECT_EQ(event.params.Values("n"), "3");
  EXPECT_EQ(event.params.Values("b"), "true");
  EXPECT_EQ(event.params.Count(), 4);
}

}  // namespace
