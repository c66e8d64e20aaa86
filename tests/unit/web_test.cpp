/*
 * Checks the web layer's smaller pieces one at a time: the hour greeting, marker replacement in
 * scripts, script string literals, HTML escaping, the order of files linked into a page, how
 * controls render and report changes, cookie, query and path helpers, the port setting and the
 * parsing of browser events. Each test builds its own form or text. Only the path test touches the
 * disk, under a temporary folder it removes at the end.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/static_files.h"
#include "http/util.h"
#include "server/WebUtils.h"
#include "web/port_ini.h"
#include "web/controls.h"
#include "web/escape.h"
#include "web/event.h"
#include "web/form.h"

namespace {

TEST(Greeting, HourBoundaries) {
  // Each pair is the first or last hour of a range: 0–4, 5–7, 8–10, 11–13, 14–18 and 19–23.
  const std::pair<int, const char*> cases[] = {
      {0, "午夜"},  {4, "午夜"},  {5, "早上"},  {7, "早上"},  {8, "上午"},  {10, "上午"},
      {11, "中午"}, {13, "中午"}, {14, "下午"}, {18, "下午"}, {19, "晚上"}, {23, "晚上"},
  };
  for (auto [hour, word] : cases) EXPECT_EQ(GreetingForHour(hour), word) << hour;
}

// Answers only the lower-case name htmlname, with the given id; the mixed-case markers below still
// resolve, so ReplaceMarkers hands over the name folded to lower case.
web::MarkerResolver Htmlname(const std::string& id) {
  return [id](std::string_view name) -> std::optional<std::string> {
    if (name == "htmlname") return id;
    return std::nullopt;
  };
}

TEST(Markers, NameComparedWithoutRegardToCaseOthersKept) {
  // Unknown markers and an unclosed one are kept as written. In "{%{%htmlname%}" the marker is the
  // one that closes, so the first "{%" stays and the result is "{%BZTABLE".
  const std::pair<std::string, std::string> cases[] = {
      {"$(\"#{%htmlname%}\")", "$(\"#BZTABLE\")"},
      {"{%HtmlName%}-{%HTMLNAME%}", "BZTABLE-BZTABLE"},
      {"{%other%} {%htmlname", "{%other%} {%htmlname"},
      {"{%{%htmlname%}", "{%BZTABLE"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(web::ReplaceMarkers(in, Htmlname("BZTABLE")), out) << in;
}

TEST(ScriptString, ReadsBackAsTheSameText) {
  const std::string values[] = {"", "plain 中文", "\"q\" \\ /", "a\nb\rc\td", std::string("nul\0x", 5),
                                "</script>", "{%htmlname%}", "\xe2\x80\xa8\xe2\x80\xa9", "100%", "<!--"};
  // Each value must become a literal that parses back as the same JSON string yet holds neither
  // "</" nor "{%". It can then sit inside a script element and pass through marker replacement
  // unchanged. The values cover NUL, control characters, line and paragraph separators and the
  // marker itself.
  for (const auto& v : values) {
    std::string literal;
    web::AppendScriptString(literal, v);
    EXPECT_EQ(literal.find("</"), std::string::npos);
    EXPECT_EQ(literal.find("{%"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), v);
  }
}

TEST(HtmlEscape, MarkupCharacters) {
  // Both quote characters become entities, so escaped text also fits attribute values in either
  // kind of quote.
  EXPECT_EQ(web::HtmlEscape("<b a=\"1\" b='2'>&</b>"), "&lt;b a=&quot;1&quot; b=&#39;2&#39;&gt;&amp;&lt;/b&gt;");
}

// A form with no controls of its own, to which tests add controls or link files.
class EmptyForm : public web::TIWAppForm {
 public:
  EmptyForm() : TIWAppForm("EmptyForm") {}
};

TEST(LayoutMgr, LinkFilesOnceInOrderAfterLibraryFiles) {
  EmptyForm form;
  auto* mgr = form.LayoutMgr();
  mgr->AddLinkFile("iwbs/toastr.min.css");
  mgr->AddLinkFile("iwbs/toastr.min.js");
  // The repeated file is dropped, and the first order is kept.
  mgr->AddLinkFile("iwbs/toastr.min.css");
  mgr->AddLinkFile("iwbs/ui.jqgrid-bootstrap.css");
  EXPECT_EQ(mgr->LinkFiles(), (std::vector<std::string>{"iwbs/toastr.min.css", "iwbs/toastr.min.js",
                                                          "iwbs/ui.jqgrid-bootstrap.css"}));
  const std::string page = form.RenderPage();
  // The library files come first in a fixed order, then the added files in the order added. Each
  // CSS file is written as a link element and each script as a script element, all with a version
  // query.
  const std::string order[] = {"/iwbs/jquery-1.12.4.min.js?v=", "/iwbs/bootstrap-3.3.7/css/bootstrap.min.css?v=",
                               "/iwbs/bootstrap-3.3.7/js/bootstrap.min.js?v=", "/iwbs/iwbs.css?v=",
                               "/iwbs/iwbs.js?v=", "<link rel=\"stylesheet\" href=\"/iwbs/toastr.min.css?v=",
                               "<script src=\"/iwbs/toastr.min.js?v=",
                               "<link rel=\"stylesheet\" href=\"/iwbs/ui.jqgrid-bootstrap.css?v="};
  // at moves to each match, so every piece must appear after the previous one.
  std::size_t at = 0;
  for (const auto& piece : order) {
    auto found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // rfind starting at position 0 matches only at the start, so the page must begin with the
  // doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // A file that is neither CSS nor script makes rendering throw runtime_error with that message.
  mgr->AddLinkFile("iwbs/readme.txt");
  EXPECT_THROW(
      {
        try {
          form.RenderPage();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Unknown file type");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Controls, ElementIdsWrapperAndChangeOperations) {
  EmptyForm form;
  // Control ids are upper-cased: "BZTable" renders as BZTABLE, and FindControl finds "IWEDIT3".
  // With ScriptInsideTag false, the table and its script sit in a BZTABLE_WRP wrapper, and the
  // marker in the script resolves to the table's id.
  auto* table = form.Add<web::TIWBSText>("BZTable");
  table->TagType = "Table";
  table->ScriptInsideTag = false;
  auto* label = form.Add<web::TIWBSLabel>("IWBSLabel1");
  auto* input = form.Add<web::TIWBSInput>("IWEdit3");
  input->SetCaption("用户名");
  table->SetScript("go('{%htmlname%}');");
  std::string html;
  form.Render(html);
  EXPECT_NE(html.find("<div id=\"BZTABLE_WRP\"><table id=\"BZTABLE\"></table><script>go('BZTABLE');</script></div>"),
            std::string::npos);
  EXPECT_EQ(form.FindControl("IWEDIT3"), input);
  // Marks the current state as sent, so the next CollectChanges reports only what changes after
  // this point.
  form.ClearChanges();

  // Same script text again still re-renders; a caption change is not sent.
  table->SetScript("go('{%htmlname%}');");
  label->SetCaption("<b>上午好,x</b>");
  input->SetVisible(false);
  input->SetCaption("");
  nlohmann::json ops = nlohmann::json::array();
  form.CollectChanges(ops);
  // Three operations in control order: the wrapper replaced for the script, the label's new
  // caption as raw text, and the input's form group hidden. The input's caption change adds no
  // operation, and a second collect finds nothing left.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0]["op"], "replace");
  EXPECT_EQ(ops[0]["id"], "BZTABLE_WRP");
  EXPECT_EQ(ops[1], (nlohmann::json{{"op", "text"}, {"id", "IWBSLABEL1"}, {"v", "<b>上午好,x</b>"}}));
  EXPECT_EQ(ops[2], (nlohmann::json{{"op", "show"}, {"id", "IWEDIT3_FG"}, {"v", false}}));
  nlohmann::json none = nlohmann::json::array();
  form.CollectChanges(none);
  EXPECT_TRUE(none.empty());

  // The hidden input is still written, hidden, and without its caption now.
  html.clear();
  form.Render(html);
  EXPECT_NE(html.find("id=\"IWEDIT3_FG\" style=\"display:none\""), std::string::npos);
  EXPECT_EQ(html.find("用户名"), std::string::npos);
  // The label's caption, sent raw in the text operation, is escaped when it is written as HTML.
  EXPECT_NE(html.find("&lt;b&gt;上午好,x&lt;/b&gt;"), std::string::npos);
}

TEST(HttpText, CookiesQueriesAndDecoding) {
  // CookieValue matches the whole name, so xvelmish does not count; it strips surrounding quotes
  // and gives empty text for a name without "=". UrlDecode keeps malformed escapes such as "%zz"
  // and a cut "%4", and with false keeps "+". ParseQuery skips the empty pair between "&&" and
  // keeps "y" without a value.
  EXPECT_EQ(http::CookieValue("a=1; velmish=abc; b=2", "velmish"), "abc");
  EXPECT_EQ(http::CookieValue("xvelmish=1;velmish=\"q\"", "velmish"), "q");
  EXPECT_EQ(http::CookieValue("velmish", "velmish"), "");
  EXPECT_EQ(http::UrlDecode("a%20b+c%zz%4"), "a b c%zz%4");
  EXPECT_EQ(http::UrlDecode("a+b", false), "a+b");
  auto q = http::ParseQuery("IWFileUploader=true&x=%E4%B8%AD&&y");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].second, "中");
  EXPECT_EQ(q[2].first, "y");
}

TEST(HttpText, PathsLeadingOutsideAreRefused) {
  // The folder name carries the process id, so two runs at once do not share a root.
  auto root = std::filesystem::temp_directory_path() / ("norvaly-root-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "iwbs");
  EXPECT_TRUE(http::ResolveUnder(root, "/iwbs/x.js").has_value());
  // Parent steps that leave the root, backslashes and control bytes are all refused.
  for (const char* bad : {"/../etc/passwd", "/iwbs/../../x", "/iwbs/..", "/a\\..\\b", "/x\x01"})
    EXPECT_FALSE(http::ResolveUnder(root, bad).has_value()) << bad;
  // A link inside the root that points out of it is refused as well, as the check follows where
  // the path really leads.
  std::filesystem::create_symlink("/etc", root / "iwbs" / "out");
  EXPECT_FALSE(http::ResolveUnder(root, "/iwbs/out/passwd").has_value());
  std::filesystem::remove_all(root);
}

TEST(PortIni, SectionAndKey) {
  // The second case accepts lower-case names, spaces and CRLF and ignores SSLPort; 70000 has only
  // five digits but lies past 65535.
  const std::pair<const char*, std::optional<unsigned short>> cases[] = {
      {"[PORTS]\nPort=9000\n", 9000},
      {"[ports]\r\n port = 9001 \r\nSSLPort=0\r\n", 9001},
      {"[OTHER]\nPort=9000\n", std::nullopt},
      {"[PORTS]\nPort=70000\n", std::nullopt},
      {"[PORTS]\nPort=abc\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(web::PortFromIni(text), port) << text;
}

// Events are flat maps of texts: anything else is refused before it is used,
// however deep, wide or long, and without recursing over the input.
TEST(EventRequest, FlatTextMapsOnly) {
  // Every case below that adds fields builds on this head, which already holds the three required
  // texts.
  const std::string head = R"({"token":"t","control":"C","event":"click",)";
  std::string deep_object;
  // 60000 nested objects closed by as many braces; a parser recursing once per level would need
  // that many stack frames.
  for (int i = 0; i < 60000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(60000, '}');
  const std::string deep_array = std::string(60000, '[') + std::string(60000, ']');
  std::string many = "{";
  // 600 keys, k0 to k599, each holding "v": more than a params map may hold.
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
    // Only the first 80 characters name a failing case, since some texts are hundreds of kilobytes
    // long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto parsed = web::ParseEvent(c.text);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<web::EventRequest>(parsed)) << std::get<std::string>(parsed);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos) << std::get<std::string>(parsed);
    }
  }
  // Numbers and booleans in params turn into their JSON text, and the null counts as a fourth
  // entry.
  auto event = std::get<web::EventRequest>(web::ParseEvent(cases[0].text));
  EXPECT_EQ(event.token, "t");
  EXPECT_EQ(event.values, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_EQ(event.params.Values("p"), "x");
  EXPECT_EQ(event.params.Values("n"), "3");
  EXPECT_EQ(event.params.Values("b"), "true");
  EXPECT_EQ(event.params.Count(), 4);
}

}  // namespace
