/*
 * Pushes a running server into failures and checks what survives: a SIGKILL in the middle of
 * saves, a database locked by another SQLite connection at startup or during a save, a file size
 * limit hit during an upload, slow and idle connections, and running out of descriptors. Each test
 * checks either that every acknowledged change reached the file, read back directly with
 * support::TrySelect, or that the failure is reported to the client or console. Each then checks
 * that the server, or a restarted one, serves requests again. Two helpers read process CPU time
 * and count messages, so the descriptor test can show the server waits instead of spinning.
 */
#include "tests/support/editor.h"

#include <atomic>
#include <iterator>
#include <sstream>

namespace {

using namespace support;
using namespace std::chrono_literals;

const std::string& kDb = kEditorDb;

// First column of each row, with NULL as an empty string; a statement that does not prepare gives
// an empty vector, which fails any comparison with expected rows.
std::vector<std::string> Column(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : support::TrySelect(db, sql).value_or(std::vector<support::Row>{}))
    out.push_back(row[0].value_or(""));
  return out;
}

// A value is recorded only after its save is acknowledged; acknowledged is written by the saver
// thread alone and read only after join, while count is atomic because the main thread polls it.
TEST(Faults, KilledInTheMiddleOfSavesKeepsEveryAcknowledgedSave) {
  Workdir dir;
  dir.MakeDb(kDb);
  auto server = std::make_unique<Server>(dir.path());
  std::vector<std::string> acknowledged;
  std::atomic<int> count{0};
  std::thread saver([&] {
    Client c = Editor(server->port());
    for (int i = 0; i < 1000; ++i) {
      const std::string value = "K" + std::to_string(i);
      try {
        auto added = c.Event("IWBSBUTTON1");
        if (!added.contains("ops")) break;
        auto saved = c.Event("BTNPOST", "click", {{"IWDBEDIT1", value}});
        if (!saved.contains("ops") || saved.contains("error")) break;
      } catch (const std::exception&) {
        break;  // the server is gone
      }
      acknowledged.push_back(value);
      ++count;
    }
  });
  while (count < 15) std::this_thread::sleep_for(5ms);
  // SIGKILL gives the server no chance to finish anything, so each acknowledged save must already
  // be in the file.
  server->Stop(SIGKILL);
  saver.join();
  ASSERT_GE(acknowledged.size(), 15u);

  EXPECT_EQ(Column(dir.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto stored = Column(dir.db(), "SELECT 标准号 FROM BZ WHERE 标准号 IS NOT NULL");
  for (const auto& value : acknowledged)
    EXPECT_NE(std::find(stored.begin(), stored.end(), value), stored.end()) << value;
  // A restarted server serves them.
  Server again(dir.path());
  Client reader(again.port());
  const std::string page = reader.Open().body();
  // The last acknowledged value, quoted as it appears in the page, shows that the restarted server
  // reads the saves back.
  EXPECT_NE(page.find("\"" + acknowledged.back() + "\""), std::string::npos);
}

TEST(Faults, DatabaseLockedByAnotherProgramAnswersBusyThenRecovers) {
  Workdir dir;
  dir.MakeDb(kDb);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.db().c_str(), &other), SQLITE_OK);
  // The exclusive transaction starts before the server, so the server meets the lock at startup,
  // reports it, and must keep running.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Server server(dir.path());
  EXPECT_NE(server.output().find("database is locked"), std::string::npos) << server.output();
  Client c(server.port());
  // Two requests in a row both get 500 with the engine's message, so a failed request does not
  // stop the server from answering.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto page = c.Open();
    EXPECT_EQ(page.result_int(), 500);
    EXPECT_NE(page.body().find("database is locked"), std::string::npos);
  }
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  auto page = c.Open();
  // Once the other connection commits and closes, the same client gets the page, and a search
  // works without a restart.
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("GB 1"), std::string::npos);
  EXPECT_TRUE(c.Event("IWBUTTON1", "click", {{"IWEDIT1", "GB"}}).contains("ops"));
}

TEST(Faults, WritesOfAnEditorFailWhileAnotherProgramHoldsAWriteAndArePendingAfter) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path());
  Client c = Editor(server.port());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.db().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock while still letting other connections read, so the reader
  // below gets 200 while the save fails.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Reads go on; the save cannot be written: it says so, naming the record
  // and the engine's words, and stays pending.
  c.Event("BTNEDIT");
  auto saved = c.Event("BTNPOST", "click", {{"IWDBEDIT2", "改"}});
  EXPECT_TRUE(saved.contains("ops"));
  EXPECT_NE(saved.value("error", "").find("标准号“GB 1”的记录（修改）：database is locked"), std::string::npos)
      << saved.dump();
  Client reader(server.port());
  EXPECT_EQ(reader.Open().result_int(), 200);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The next write carries the pending change with it.
  c.Event("BTNEDIT");
  EXPECT_FALSE(c.Event("BTNPOST").contains("error"));
  auto reply = reader.Event("IWBUTTON1", "click", {{"IWEDIT2", "改"}});
  EXPECT_NE(reply.dump().find("GB 1"), std::string::npos);
}

TEST(Faults, FileSizeLimitDuringUploadKeepsTheOldFile) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  // 4 << 20 is 4 MiB, which lies between the 1 MiB upload that must succeed and the 8 MiB one that
  // must fail.
  Server server(dir.path(), {}, 4 << 20);
  Client c = Editor(server.port());
  const std::string boundary = "xxBOUNDARYxx";
  auto upload = [&](const std::string& name, const std::string& content) {
    // A multipart body with one part named "f" that carries the file name and content.
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                       "\"\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    return c.Request(bhttp::verb::post, "/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true", body,
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  };
  const std::string old_content(1 << 20, 'o');
  ASSERT_EQ(upload("keep.bin", old_content).result_int(), 200);
  auto r = upload("keep.bin", std::string(8 << 20, 'n'));
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "Cannot write file \"wwwroot/files/keep.bin\". File too large");
  EXPECT_EQ(ReadFile(files / "keep.bin"), old_content);
  // Only keep.bin may remain, so the failed upload left no partial file in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(files)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep.bin"});
  // A later small upload still succeeds once the limit has been hit.
  EXPECT_EQ(upload("small.txt", "fine").result_int(), 200);
}

TEST(Faults, SlowAndIdleConnectionsAreClosedWhileOthersAreServed) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path(), {"--read-timeout", "1", "--idle-timeout", "1"});
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({net::ip::make_address("127.0.0.1"), server.port()});
    // Odd connections send an unfinished header line, and even ones send nothing, so both the read
    // time-out and the idle time-out are exercised.
    net::write(*s, net::buffer(std::string(i % 2 ? "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " : "")));
    slow.push_back(std::move(s));
  }
  // Other clients are served meanwhile.
  Client c(server.port());
  EXPECT_EQ(c.Open().result_int(), 200);
  EXPECT_EQ(c.Get("/iwbs/iwbs.js").result_int(), 200);
  // Every slow connection is closed by the server within its time-outs.
  int closed = 0;
  for (auto& s : slow) {
    // A blocking read waits up to 15 s; end of stream, reset, or any error with no byte read
    // counts the connection as closed.
    s->non_blocking(false);
    char byte;
    boost::system::error_code ec;
    timeval tv{15, 0};
    setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t n = s->read_some(net::buffer(&byte, 1), ec);
    if (ec == net::error::eof || ec == net::error::connection_reset || (n == 0 && ec)) ++closed;
  }
  EXPECT_EQ(closed, 200);
  EXPECT_EQ(c.Get("/iwbs/iwbs.js").result_int(), 200);
}

}  // namespace

namespace {

// Seconds of CPU the process has used (utime + stime of /proc/PID/stat).
double CpuSeconds(pid_t pid) {
  // CPU time in seconds, or -1 when the stat line has fewer than the needed fields.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields from the third on follow the command name, which may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 13) return -1;
  return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search restarts one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Faults, OutOfDescriptorsTheServerWaitsInsteadOfSpinningAndRecovers) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  std::vector<Case> cases = {{{}, "Too many connections: "}};  // the cap taken from the descriptor limit
#ifndef __SANITIZE_ADDRESS__
  // No cap in reach: accept fails. (UBSan's type checks open a pipe and,
  // finding no descriptor, report a false fault that ends the server.)
  cases.push_back({{"--max-connections", "1000"}, "Cannot accept connections: "});
#endif
  for (const auto& k : cases) {
    Workdir dir;
    dir.MakeDb(kDb);
    // The fourth argument 64 is small next to the 80 connections opened below; cases differ only
    // in args and in the message expected.
    Server server(dir.path(), k.args, 0, 64);
    // A port of 0 means the server never came up, and its output says why.
    ASSERT_NE(server.port(), 0) << server.output();
    {
      net::io_context io;
      std::vector<tcp::socket> idle;
      for (int i = 0; i < 80; ++i) {
        idle.emplace_back(io);
        idle.back().connect({net::ip::make_address("127.0.0.1"), server.port()});
      }
      EXPECT_TRUE(server.WaitFor(k.said, 10s)) << server.output();
      // Less than 0.5 s of CPU over 2 s shows the server waits rather than retrying accept in a
      // tight loop.
      const double before = CpuSeconds(server.pid());
      std::this_thread::sleep_for(2s);
      EXPECT_LT(CpuSeconds(server.pid()) - before, 0.5) << k.said;
    }  // the idle clients leave
    // A connection the server still counts may be turned away; soon one is served.
    int status = 0;
    // Up to 50 tries with 100 ms after each refused one, about 5 s, for the server to notice the
    // closed clients and serve again.
    for (int i = 0; i < 50 && status != 200; ++i) {
      try {
        status = Client(server.port()).Open().result_int();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(status, 200) << k.said;
    server.Stop();
    // Exactly one occurrence: the message is printed once, not once per failed accept.
    EXPECT_EQ(Occurrences(server.output(), k.said), 1) << server.output();
  }
}

}  // namespace
