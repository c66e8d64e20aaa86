// Requests an attacker on the network could send: after each, the server
// still answers, and nothing it should keep to itself gets out.
#include "tests/support/editor.h"

namespace {

using namespace support;
using namespace std::chrono_literals;

const std::string& kDb = kEditorDb;

std::string Nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  return out + "1" + std::string(depth, '}');
}

std::string FormEncoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string EventText(const std::string& token, const std::string& params) {
  return R"({"token":")" + token + R"(","control":"IWBUTTON1","event":"click","values":{},"params":)" + params + "}";
}

void ExpectServing(unsigned short port) {
  Client fresh(port);
  auto page = fresh.Open();
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("data-iw-token"), std::string::npos);
}

// Deeply nested or oversized events, with a session and without, on both
// routes that read them: refused with 400, and the process lives on.
TEST(Hardening, NestedOrOversizedEventsAreRefused) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  const std::string json = "application/json";
  const std::vector<std::string> bodies = {
      EventText(c.token(), Nested(60000)),
      EventText(c.token(), "{\"row\":" + Nested(60000) + "}"),
      EventText(c.token(), "{\"row\":[" + std::string(50000, '[') + "]}"),
      EventText(c.token(), "{\"row\":\"" + std::string(1000000 - 200, 'r') + "\"}"),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 120));
    for (Client* who : {&c, new Client(server.port())}) {
      std::unique_ptr<Client> owned(who == &c ? nullptr : who);
      auto event = who->Request(bhttp::verb::post, "/$/event", body, {{"Content-Type", json}});
      EXPECT_EQ(event.result_int(), 400) << event.body().substr(0, 200);
      auto submit = who->Request(bhttp::verb::post, "/$/submit", "event=" + FormEncoded(body),
                                 {{"Content-Type", "application/x-www-form-urlencoded"}});
      EXPECT_TRUE(submit.result_int() == 400 || submit.result_int() == 413) << submit.result_int();
    }
    ExpectServing(server.port());
  }
  EXPECT_TRUE(c.Event("IWBUTTON1").contains("ops"));
}

// The alerts of one page stay few, however many cell clicks arrive.
TEST(Hardening, OpenAlertsPerPageAreBounded) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  for (int i = 0; i < 40; ++i) {
    auto reply = c.Event("BZTABLE", "click-cell.bs.table", nlohmann::json::object(),
                         {{"field", "标准号"}, {"row", std::to_string(i) + std::string(4000, 'r')}});
    ASSERT_TRUE(reply.contains("ops")) << reply.dump().substr(0, 200);
  }
  const std::string page = c.Open().body();
  std::size_t alerts = 0;
  for (auto at = page.find("data-iw-alert"); at != std::string::npos; at = page.find("data-iw-alert", at + 1)) ++alerts;
  EXPECT_EQ(alerts, 10u);
  EXPECT_NE(page.find("row 39"), std::string::npos);  // the newest are kept
  EXPECT_EQ(page.find("row 29r"), std::string::npos);
}

// With program and data in one folder (the layout a laboratory deploys),
// the database, dot-files and upload temporaries never leave, however the
// path is spelt; uploaded files go out so that they cannot run as our pages.
TEST(Hardening, DatabaseAndHiddenFilesAreNeverServed) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path program = dir.path() / "norvaly";
  fs::copy_file(NORVALY_BINARY, program);
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directory_symlink(dir.path() / "wwwroot" / "DB", dir.path() / "wwwroot" / "data");
  const fs::path files = dir.path() / "wwwroot" / "files";
  std::ofstream(files / ".upload-0123456789abcdef0123456789abcdef.part") << "half";
  std::ofstream(dir.path() / "wwwroot" / ".secret") << "secret";
  std::ofstream(files / "page.html") << "<script>alert(1)</script>";
  std::ofstream(files / "标准 1.pdf") << "%PDF-1.4";
  std::ofstream(files / "note.txt") << "text";
  std::ofstream(files / "icon.svg") << "<svg/>";
  Server server(dir.path(), {}, 0, 0, program.string());
  ASSERT_NE(server.port(), 0) << server.output();
  Client c(server.port());
  for (const char* target :
       {"/DB/BZ.DB", "/db/BZ.DB", "/./DB/BZ.DB", "//DB/BZ.DB", "/%2e/DB/BZ.DB", "/%2E/%2e/DB/./BZ.DB",
        "///DB//BZ.DB", "/DB/./BZ.DB", "/data/BZ.DB", "/iwbs/../DB/BZ.DB", "/files/../DB/BZ.DB",
        "/%2fDB%2fBZ.DB", "/files/.upload-0123456789abcdef0123456789abcdef.part", "/.secret", "/./.secret"}) {
    for (auto method : {bhttp::verb::get, bhttp::verb::head}) {
      auto r = c.Request(method, target);
      EXPECT_TRUE(r.result_int() == 404 || r.result_int() == 403) << target << " " << r.result_int();
      EXPECT_EQ(r.body().find("SQLite format"), std::string::npos) << target;
      EXPECT_EQ(r.body().find("secret"), std::string::npos) << target;
    }
  }
  struct Case {
    std::string target, disposition;
  } cases[] = {
      {"/files/page.html", "attachment; filename*=UTF-8''page.html"},
      {"/files/icon.svg", "attachment; filename*=UTF-8''icon.svg"},
      {"/files/%E6%A0%87%E5%87%86%201.pdf", "inline; filename*=UTF-8''%E6%A0%87%E5%87%86%201.pdf"},
      {"/files/note.txt", "inline; filename*=UTF-8''note.txt"},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.target);
    EXPECT_EQ(r.result_int(), 200) << k.target;
    EXPECT_EQ(r[bhttp::field::content_disposition], k.disposition) << k.target;
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << k.target;
    EXPECT_NE(r["Content-Security-Policy"].find("sandbox"), std::string::npos) << k.target;
  }
  // The program's own client files are served as before.
  EXPECT_EQ(c.Get("/iwbs/iwbs.js").result_int(), 404);  // this copy has no iwbs beside it
  ExpectServing(server.port());
}

// Bare requests cannot fill memory or the log: sessions are capped per
// address and overall, those no browser confirmed end early, and the user
// agent is cut in the log.
TEST(Hardening, SessionsAreCappedAndUnconfirmedOnesEndEarly) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path(), {"--max-sessions", "6", "--max-sessions-per-address", "4", "--unconfirmed-timeout", "1",
                             "--sweep-interval", "0.2", "--session-timeout", "120"});
  Client browser(server.port());
  browser.Open();
  ASSERT_EQ(browser.Confirm(), 204);
  std::vector<std::string> bare_ids;
  for (int i = 0; i < 3; ++i) {
    Client bare(server.port());
    EXPECT_EQ(bare.Request(bhttp::verb::get, "/", "", {{"User-Agent", std::string(16000, 'U')}}).result_int(), 200);
    bare_ids.push_back(bare.cookie());
  }
  Client refused(server.port());
  auto busy = refused.Get("/");
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy[bhttp::field::retry_after], "60");
  EXPECT_TRUE(busy[bhttp::field::set_cookie].empty());
  EXPECT_EQ(refused.Request(bhttp::verb::head, "/").result_int(), 503);
  // Another machine may still come in, up to the overall cap.
  Client other(server.port()), other2(server.port()), other3(server.port());
  for (Client* o : {&other, &other2, &other3}) o->set_local_address("127.0.0.2");
  EXPECT_EQ(other.Get("/").result_int(), 200);
  EXPECT_EQ(other2.Get("/").result_int(), 200);
  EXPECT_EQ(other3.Get("/").result_int(), 503);
  EXPECT_TRUE(server.WaitFor("Too many sessions", 5s));

  // The unconfirmed ones end within seconds; the confirmed browser stays.
  const fs::path log_path = fs::path(NORVALY_BINARY).parent_path() / "norvaly_session.log";
  auto all_ended = [&](const std::string& log) {
    return std::all_of(bare_ids.begin(), bare_ids.end(),
                       [&](const std::string& id) { return log.find("\tended\t" + id) != std::string::npos; });
  };
  std::string log;
  for (int i = 0; i < 200 && !all_ended(log = ReadFile(log_path)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(all_ended(log));
  EXPECT_TRUE(browser.Event("IWBUTTON1").contains("ops"));
  EXPECT_EQ(refused.Get("/").result_int(), 200);
  EXPECT_EQ(log.find(std::string(300, 'U')), std::string::npos);
  EXPECT_NE(log.find(std::string(200, 'U')), std::string::npos);
  // The limit was reported once, not once per refusal.
  std::size_t lines = 0;
  for (auto at = server.output().find("Too many sessions"); at != std::string::npos;
       at = server.output().find("Too many sessions", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << server.output();
}

// The id is renewed at login and logout: an id known before either is
// worth nothing afterwards.
TEST(Hardening, SessionIdRenewedAtLoginAndLogout) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path());
  Client c(server.port());
  c.Open();
  const std::string before = c.cookie();
  auto login = c.Event("IWBUTTON5", "click", {{"IWEDIT3", "ed"}, {"IWEDIT4", "pw"}});
  ASSERT_NE(login.dump().find("好,Ed"), std::string::npos);
  const std::string after_login = c.cookie();
  EXPECT_NE(after_login, before);
  EXPECT_EQ(after_login.size(), 32u);
  // The planted id is dead; the logged-in session goes on under the new one.
  Client attacker(server.port());
  attacker.set_cookie(before);
  attacker.set_token(c.token());
  EXPECT_FALSE(attacker.Event("IWLINK2").contains("reload"));
  EXPECT_EQ(c.Event("IWLINK2"), (nlohmann::json{{"reload", true}}));
  EXPECT_NE(c.Open().body().find("data-iw-form=\"EditForm\""), std::string::npos);

  Client other(server.port());
  other.Open();
  other.Event("IWBUTTON5", "click", {{"IWEDIT3", "ed"}, {"IWEDIT4", "pw"}});
  const std::string logged_in = other.cookie();
  other.Event("IWBUTTON6");
  EXPECT_NE(other.cookie(), logged_in);
  Client old(server.port());
  old.set_cookie(logged_in);
  old.set_token(other.token());
  EXPECT_EQ(old.Event("IWLINK2"), (nlohmann::json{{"expired", true}}));
}

}  // namespace
