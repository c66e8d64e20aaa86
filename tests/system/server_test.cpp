/*
 * Starts the server binary on a scratch database from Workdir and drives it over HTTP through the
 * support Client, checking sessions, search events, refusals, expiry, static files, size limits,
 * database errors and locking, shutdown, a taken port and HEAD answers. Rows(n) supplies the
 * schema and n numbered standards, and CountRows counts the grid rows in a page or an event reply.
 * The logs are read from beside the program binary, where the server of every test writes them, so
 * each check looks for one session id's line and not for the whole file.
 */
#include "tests/support/server.h"

namespace {

using namespace support;
using namespace std::chrono_literals;

// The session log, the error log and wwwroot are all read from the binary's folder, not from the
// Workdir.
const fs::path kProgramDir = fs::path(NORVALY_BINARY).parent_path();

// Schema plus n rows in one transaction. Row i is ('GB/T i', '名称i', '公用', 'fi.pdf'), so Rows(2)
// holds GB/T 1 and GB/T 2, and Rows(0) holds only the empty tables.
std::string Rows(int n) {
  std::string sql = std::string(kSchema) + "BEGIN;";
  for (int i = 1; i <= n; ++i)
    sql += "INSERT INTO BZ VALUES ('GB/T " + std::to_string(i) + "', '名称" + std::to_string(i) + "', '公用', 'f" +
           std::to_string(i) + ".pdf');";
  return sql + "COMMIT;";
}

// Each grid row in the page's script begins with "{no:", so counting that prefix counts rows. The
// search restarts one past each hit.
int CountRows(const std::string& text) {
  int n = 0;
  for (std::size_t at = text.find("{no:"); at != std::string::npos; at = text.find("{no:", at + 1)) ++n;
  return n;
}

TEST(Sessions, BrowsersGetTheirOwnSessionTabsShareOne) {
  Workdir dir;
  dir.MakeDb(Rows(3));
  Server server(dir.path());
  ASSERT_NE(server.port(), 0) << server.output();

  Client a(server.port()), b(server.port());
  auto page = a.Open();
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(CountRows(page.body()), 3);
  // Set-Cookie is read from the first answer only. A later Open with the same cookie must send
  // none.
  std::string set_cookie(page[bhttp::field::set_cookie]);
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  b.Open();
  EXPECT_FALSE(a.cookie().empty());
  EXPECT_NE(a.cookie(), b.cookie());

  // A second tab of the first browser: same cookie, no new session, same page.
  Client tab(server.port());
  // Sharing a's cookie stands for a second tab. The server answers with no Set-Cookie and the same
  // page token, so both tabs drive one session.
  tab.set_cookie(a.cookie());
  auto again = tab.Open();
  EXPECT_TRUE(again[bhttp::field::set_cookie].empty());
  EXPECT_EQ(tab.token(), a.token());

  // An id the server never issued is not adopted.
  Client forged(server.port());
  // It has 32 hex digits like a real id but was never issued, so the server answers with an id of
  // its own.
  forged.set_cookie("00112233445566778899aabbccddeeff");
  forged.Open();
  EXPECT_NE(forged.cookie(), "00112233445566778899aabbccddeeff");

  const std::string log = ReadFile(kProgramDir / "norvaly_session.log");
  for (const auto& id : {a.cookie(), b.cookie()}) {
    // Each issued id needs one tab-separated created line that carries the client's user agent,
    // the loopback address and the path /.
    std::regex created("\\tcreated\\t" + id + "\\t[^\\t]+\\tnorvaly-http-test\\t127\\.0\\.0\\.1\\t/\\t");
    EXPECT_TRUE(std::regex_search(log, created)) << id;
  }
}

TEST(Search, EventCarriesInputsAndReplacesTheGrid) {
  Workdir dir;
  dir.MakeDb(Rows(12));
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  // Of GB/T 1 to GB/T 12, the keyword GB/T 1 matches four numbers: 1, 10, 11 and 12.
  auto reply = c.Event("IWBUTTON1", "click", {{"IWEDIT1", "GB/T 1"}, {"IWEDIT2", ""}});
  ASSERT_TRUE(reply.contains("ops")) << reply.dump();
  ASSERT_EQ(reply["ops"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["ops"][0]["op"], "replace");
  EXPECT_EQ(reply["ops"][0]["id"], "BZTABLE_WRP");
  const std::string html = reply["ops"][0]["html"];
  EXPECT_EQ(CountRows(html), 4);  // 1, 10, 11, 12
  EXPECT_NE(html.find("$(\"#BZTABLE\").jqGrid"), std::string::npos);
  // No {% placeholder of the page template may survive into the reply.
  EXPECT_EQ(html.find("{%"), std::string::npos);

  // The values stay on the server: the next click without them searches the same.
  auto same = c.Event("IWBUTTON1");
  EXPECT_EQ(CountRows(same["ops"][0]["html"].get<std::string>()), 4);
}

TEST(Events, BadRequestsAreRefusedClearly) {
  Workdir dir;
  dir.MakeDb(Rows(1));
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  // A malformed body, an unknown control or event, non-object values and a cross-site origin or
  // fetch site are each refused with their status and a non-empty explanation.
  struct Case {
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"not json", {}, 400},
      {"[]", {}, 400},
      {R"({"token":"x"})", {}, 400},
      {nlohmann::json{{"token", c.token()}, {"control", "NOPE"}, {"event", "click"}}.dump(), {}, 400},
      {nlohmann::json{{"token", c.token()}, {"control", "IWBUTTON1"}, {"event", "dblclick"}}.dump(), {}, 400},
      {nlohmann::json{{"token", c.token()}, {"control", "IWBUTTON1"}, {"event", "click"}, {"values", 3}}.dump(), {}, 400},
      {nlohmann::json{{"token", c.token()}, {"control", "IWBUTTON1"}, {"event", "click"}}.dump(),
       {{"Origin", "http://evil.example"}}, 403},
      {nlohmann::json{{"token", c.token()}, {"control", "IWBUTTON1"}, {"event", "click"}}.dump(),
       {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& k : cases) {
    auto headers = k.headers;
    headers["Content-Type"] = "application/json";
    auto r = c.Request(bhttp::verb::post, "/$/event", k.body, headers);
    EXPECT_EQ(r.result_int(), k.status) << k.body;
    EXPECT_FALSE(r.body().empty());
  }
  EXPECT_EQ(c.Get("/$/event").result_int(), 405);

  // A page token that is not the session's page: the browser reloads.
  std::string token = c.token();
  // A token that is not the session's page gets reload, and the unissued cookie below gets
  // expired. Neither harms the live session, as the last event shows.
  c.set_token("0123");
  EXPECT_EQ(c.Event("IWBUTTON1"), (nlohmann::json{{"reload", true}}));
  // No session at all: never adopted, told that it expired.
  Client stranger(server.port());
  stranger.set_cookie("feedfeedfeedfeedfeedfeedfeedfeed");
  stranger.set_token(token);
  EXPECT_EQ(stranger.Event("IWBUTTON1"), (nlohmann::json{{"expired", true}}));
  // The server goes on.
  c.set_token(token);
  EXPECT_TRUE(c.Event("IWBUTTON1").contains("ops"));
}

TEST(Sessions, IdleSessionExpiresAndTheBrowserIsTold) {
  Workdir dir;
  dir.MakeDb(Rows(1));
  // A short session timeout and a 0.2 s sweep let the idle session end while the loop polls the
  // log every 100 ms, for at most 20 s.
  Server server(dir.path(), {"--session-timeout", "1", "--sweep-interval", "0.2"});
  Client c(server.port());
  c.Open();
  EXPECT_EQ(c.Confirm(), 204);
  const std::string old = c.cookie();
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    log = ReadFile(kProgramDir / "norvaly_session.log");
    if (log.find("\tended\t" + old) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(log.find("\tended\t" + old), std::string::npos);
  EXPECT_EQ(c.Event("IWBUTTON1"), (nlohmann::json{{"expired", true}}));
  // The runtime then shows the expired page, which drops the old id, so
  // that its one button ("重新开始", the start address) starts anew.
  auto expired = c.Get("/$/expired");
  EXPECT_NE(expired.body().find("1 分钟"), std::string::npos);
  EXPECT_NE(expired.body().find("重新开始"), std::string::npos);
  EXPECT_TRUE(c.cookie().empty());
  auto fresh = c.Open();
  EXPECT_NE(c.cookie(), old);
  EXPECT_EQ(CountRows(fresh.body()), 1);
  EXPECT_NE(fresh.body().find("data-iw-token"), std::string::npos);
}

// Plain or percent-encoded .. segments under /iwbs are refused with 403, while the database path
// answers 404 like any missing file.
TEST(StaticFiles, TypesNotFoundAndTraversal) {
  Workdir dir;
  dir.MakeDb(Rows(0));
  Server server(dir.path());
  Client c(server.port());
  struct Case {
    std::string target;
    int status;
    std::string type;
  } cases[] = {
      {"/iwbs/iwbs.js", 200, "application/javascript; charset=UTF-8"},
      {"/iwbs/iwbs.css?v=1", 200, "text/css; charset=UTF-8"},
      {"/iwbs/bootstrap-3.3.7/fonts/glyphicons-halflings-regular.woff2", 200, "font/woff2"},
      {"/iwbs/missing.js", 404, ""},
      {"/nothing/here", 404, ""},
      {"/$/nothing", 404, ""},
      {"/iwbs/../../etc/passwd", 403, ""},
      {"/iwbs/%2e%2e/%2e%2e/etc/passwd", 403, ""},
      {"/iwbs/..%2f..%2fetc%2fpasswd", 403, ""},
      {"/DB/BZ.DB", 404, ""},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.target);
    EXPECT_EQ(r.result_int(), k.status) << k.target;
    if (!k.type.empty()) EXPECT_EQ(r[bhttp::field::content_type], k.type) << k.target;
  }
  auto js = c.Get("/iwbs/iwbs.js");
  // The served script must match the file in wwwroot beside the binary byte for byte. HEAD must
  // state the same length without sending a body.
  EXPECT_EQ(js.body(), ReadFile(kProgramDir / "wwwroot" / "iwbs" / "iwbs.js"));
  auto head = c.Request(bhttp::verb::head, "/iwbs/iwbs.js");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(js.body().size()));
}

TEST(Limits, OversizedAndMalformedRequests) {
  Workdir dir;
  dir.MakeDb(Rows(0));
  Server server(dir.path());
  // A single 64 KiB header must be refused with 431.
  std::string huge_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_NE(RawExchange(server.port(), huge_header).find("HTTP/1.1 431"), std::string::npos);
  // Content-Length claims 5,000,000 bytes but only 1 MiB follows, so the 413 must come without the
  // declared body ever arriving in full.
  std::string huge_body = "POST /$/event HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(1 << 20, 'a');
  EXPECT_NE(RawExchange(server.port(), huge_body).find("HTTP/1.1 413"), std::string::npos);
  // A request line with no target or version gets 400. A normal client is still served afterwards.
  EXPECT_NE(RawExchange(server.port(), "BLAH\r\n\r\n").find("HTTP/1.1 400"), std::string::npos);
  Client c(server.port());
  EXPECT_EQ(c.Get("/iwbs/iwbs.js").result_int(), 200);
}

// There is no MakeDb, so the database folder does not exist. The server still listens and puts the
// engine's message on the console and the page. Once the file is made, the next Open succeeds
// without a restart.
TEST(Database, FolderMissingAtStartThenCreated) {
  Workdir dir;
  Server server(dir.path());
  EXPECT_NE(server.output().find("Error: unable to open database file"), std::string::npos) << server.output();
  ASSERT_NE(server.port(), 0);
  Client c(server.port());
  auto failed = c.Open();
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_NE(failed.body().find("unable to open database file"), std::string::npos);

  dir.MakeDb(Rows(2));
  auto page = c.Open();
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(CountRows(page.body()), 2);
  EXPECT_TRUE(c.Event("IWBUTTON1").contains("ops"));
}

TEST(Database, EngineMessagesReachTheBrowser) {
  Workdir dir;
  fs::create_directories(dir.db().parent_path());
  {
    // 4096 bytes of 'x' form a file that is not a database. The engine's message must reach both
    // the console and the page.
    std::ofstream junk(dir.db());
    junk << std::string(4096, 'x');
  }
  Server server(dir.path());
  EXPECT_NE(server.output().find("file is not a database"), std::string::npos) << server.output();
  Client c(server.port());
  EXPECT_NE(c.Open().body().find("file is not a database"), std::string::npos);

  Workdir empty;
  // The folder exists but the file does not. Opening creates an empty database, so the query fails
  // with the engine's lower-case no such table message.
  fs::create_directories(empty.db().parent_path());
  Server second(empty.path());
  Client d(second.port());
  auto page = d.Open();
  EXPECT_NE(page.body().find("no such table: bz"), std::string::npos);
  EXPECT_TRUE(fs::exists(empty.db()));  // created empty, as the engine does
}

TEST(Database, FileStaysLockedAgainstOtherWritersWhileServing) {
  Workdir dir;
  dir.MakeDb(Rows(2));
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.db().c_str(), &other), SQLITE_OK);
  // The server has read the file and keeps its lock, so the other program cannot write.
  EXPECT_NE(sqlite3_exec(other, "INSERT INTO BZ VALUES ('x','y','z','w')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto reply = c.Event("IWBUTTON1", "click", {{"IWEDIT1", "GB"}});
  EXPECT_TRUE(reply.contains("ops"));
}

TEST(Stop, SignalAndQuitEndEverySessionAndReleaseTheDatabase) {
  // The test runs twice, once with the quit command and once with SIGTERM. Either way the exit
  // code is 0, the console says Stopped, and the session gets its ended line.
  for (bool by_command : {false, true}) {
    Workdir dir;
    dir.MakeDb(Rows(1));
    Server server(dir.path());
    Client c(server.port());
    c.Open();
    if (by_command) {
      server.Type("quit");
      EXPECT_EQ(server.Wait(), 0);
    } else {
      EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    EXPECT_NE(server.output().find("Stopped"), std::string::npos);
    EXPECT_NE(ReadFile(kProgramDir / "norvaly_session.log").find("\tended\t" + c.cookie()), std::string::npos);
    // Released: another program can write now.
    ExecSql(dir.db(), "INSERT INTO BZ VALUES ('a','b','c','d')");
  }
}

TEST(Start, PortTakenIsReportedAndLogged) {
  Workdir dir;
  dir.MakeDb(Rows(0));
  Server first(dir.path());
  ASSERT_NE(first.port(), 0);
  // The second server gets no listener, so port() is 0. The console names the port and the error
  // log, and the log holds a timestamped error line.
  Server second(dir.path(), {"--port", std::to_string(first.port())});
  EXPECT_EQ(second.port(), 0);
  EXPECT_NE(second.output().find("failed to open port " + std::to_string(first.port())), std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find("norvaly.log"), std::string::npos);
  const std::string log = ReadFile(kProgramDir / "norvaly.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Error: Could not open HTTP port " +
                                                std::to_string(first.port()))));
  // It keeps running without a listener until told to stop.
  EXPECT_EQ(second.Stop(), 0);
}

}  // namespace

namespace {

TEST(Search, LargeSharedListsArriveWholeInPagesAndReplies) {
  Workdir dir;
  // One extra row has a number with a quote and two backslashes, a name with an escaped script end
  // and a template placeholder, and a file name with a real line break. All of these must stay
  // inside the script's string literals.
  std::string sql = Rows(1500) + "INSERT INTO BZ VALUES ('Q\"\\\\', '<\\/script>{%htmlname%}', '', 'x\ny');";
  dir.MakeDb(sql);
  Server server(dir.path());
  Client a(server.port()), b(server.port());
  const std::string page = a.Open().body();
  EXPECT_EQ(CountRows(page), 1501);
  EXPECT_NE(page.find("$(\"#BZTABLE\").jqGrid"), std::string::npos);
  EXPECT_EQ(page.find("@@IWPIECE"), std::string::npos);
  // Two browsers get pages of equal size from the one shared list.
  EXPECT_EQ(b.Open().body().size(), page.size());  // one shared list, same page
  for (int round = 0; round < 2; ++round) {
    auto reply = a.Event("IWBUTTON1");  // the full list again, from the shared script
    ASSERT_TRUE(reply.contains("ops")) << reply.dump().substr(0, 200);
    const std::string html = reply["ops"][0]["html"];
    EXPECT_EQ(CountRows(html), 1501);
    EXPECT_NE(html.find("$(\"#BZTABLE\").jqGrid"), std::string::npos);
    EXPECT_NE(html.find("x\\ny"), std::string::npos);  // a line break stays escaped in the script
    EXPECT_EQ(html.find("@@IWPIECE"), std::string::npos);
  }
}

}  // namespace

namespace {

// HEAD and then GET of one target, pipelined on one keep-alive connection.
struct HeadThenGet {
  // head has no body. get keeps its body so its length can be compared. error holds the first
  // failure, after which the later fields stay default.
  bhttp::response<bhttp::empty_body> head;
  Response get;
  boost::system::error_code error;
};

// Both requests go out in one write before anything is read, so the server sees them pipelined on
// one connection. The HEAD answer is parsed with skip, and any body sent after its header would be
// parsed as the GET's answer and fail or mismatch.
HeadThenGet PipelineHeadThenGet(unsigned short port, const std::string& target) {
  HeadThenGet out;
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: t\r\n\r\n";
  net::write(socket, net::buffer("HEAD " + target + rest + "GET " + target + rest));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> head;
  head.skip(true);  // a HEAD answer ends with its header, whatever length it states
  bhttp::read(socket, buffer, head, out.error);
  // When the HEAD read fails, the GET is never parsed and get stays default.
  if (out.error) return out;
  out.head = head.release();
  bhttp::response_parser<bhttp::string_body> get;
  bhttp::read(socket, buffer, get, out.error);
  if (!out.error) out.get = get.release();
  return out;
}

}  // namespace

TEST(Head, HeaderOfTheGetWithoutBodyAndTheConnectionGoesOn) {
  Workdir dir;
  dir.MakeDb(Rows(3));
  Server server(dir.path());
  struct Case {
    std::string target;
    int status;
  };
  // Error statuses are included, so 405 and 404 answers must also send their header alone on HEAD.
  const std::vector<Case> cases = {
      {"/", 200}, {"/$/event", 405}, {"/nothing/here", 404}, {"/iwbs/iwbs.css", 200}, {"/$/expired", 200}};
  for (const auto& k : cases) {
    auto answers = PipelineHeadThenGet(server.port(), k.target);
    // A body after the HEAD's header would be read as the GET's answer.
    ASSERT_FALSE(answers.error) << k.target << ": " << answers.error.message();
    EXPECT_EQ(answers.head.result_int(), k.status) << k.target;
    EXPECT_EQ(answers.get.result_int(), k.status) << k.target;
    EXPECT_EQ(answers.head[bhttp::field::content_type], answers.get[bhttp::field::content_type]) << k.target;
    // HEAD must state the GET's length. Because the GET body must not be empty, a Content-Length
    // of 0 on HEAD would show.
    EXPECT_EQ(answers.head[bhttp::field::content_length], std::to_string(answers.get.body().size())) << k.target;
    EXPECT_GT(answers.get.body().size(), 0u) << k.target;
  }
}
