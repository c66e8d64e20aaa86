// The near matches the query page asks for when its search finds nothing:
// JSON of text only, counted whole, bounded, and for live sessions.
#include "http/util.h"
#include "tests/support/server.h"

namespace {

using namespace support;

std::string NearTarget(const std::string& number, const std::string& name) {
  return "/$/near?number=" + http::UrlEncode(number) + "&name=" + http::UrlEncode(name);
}

std::string ManyRows() {
  std::string sql = "INSERT INTO BZ VALUES ('GB/T 1040-1992', '塑料 <script>window.__x=1</script> \"引\"', '', "
                    "'a\"b.pdf'), ('HJ 1', 'bad \xff\xfe \xed\xa0\x80 字节', '', '');";
  return sql + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
               "INSERT INTO BZ SELECT 'QB/T ' || (1000 + i), '塑料', '', '' FROM n;";
}

TEST(NearMatches, AnswersTextAsJsonCountedWholeAndBounded) {
  Workdir dir;
  dir.MakeDb(std::string(kSchema) + ManyRows());
  Server server(dir.path());
  Client c(server.port());
  c.Open();

  auto answer = c.Get(NearTarget("ＧＢ／Ｔ　１０４０", ""));
  ASSERT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[bhttp::field::content_type], "application/json; charset=UTF-8");
  EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(answer[bhttp::field::cache_control], "no-store");
  auto json = nlohmann::json::parse(answer.body());
  EXPECT_EQ(json["count"], 1);
  EXPECT_EQ(json["rows"], nlohmann::json::parse(R"([["GB/T 1040-1992", "塑料 <script>window.__x=1</script> \"引\"",
                                                     "a\"b.pdf"]])"));

  // Every match counted, the first 500 sent, best first.
  json = nlohmann::json::parse(c.Get(NearTarget("qbt1", "塑料")).body());
  EXPECT_EQ(json["count"], 600);
  ASSERT_EQ(json["rows"].size(), 500u);
  EXPECT_EQ(json["rows"][0][0], "QB/T 1000");

  // A value that is not UTF-8 still answers, as text.
  json = nlohmann::json::parse(c.Get(NearTarget("hj1", "")).body());
  EXPECT_EQ(json["count"], 1);
  const std::string replaced = "\xef\xbf\xbd";
  EXPECT_EQ(json["rows"][0][1], "bad " + replaced + replaced + " " + replaced + replaced + replaced + " 字节");

  // Hostile keywords are text; nothing near gives a count of nothing.
  for (const auto& [number, name] : std::vector<std::pair<std::string, std::string>>{
           {"%", ""}, {"'", ""}, {"", "<script>"}, {"_", ""}, {"ZZ9", ""}}) {
    json = nlohmann::json::parse(c.Get(NearTarget(number, name)).body());
    EXPECT_EQ(json["count"], name == "<script>" ? 1 : 0) << number << " / " << name;
  }

  EXPECT_EQ(c.Get(NearTarget(std::string(1001, '1'), "")).result_int(), 400);
  EXPECT_EQ(c.Get(NearTarget("", std::string(1001, 'x'))).result_int(), 400);
  Client stranger(server.port());
  EXPECT_EQ(stranger.Get(NearTarget("GBT1040", "")).result_int(), 403);
}

}  // namespace
