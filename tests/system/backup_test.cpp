/*
 * Runs the program's backup and restore commands against a fresh working folder, then reads the
 * results straight from the files with SQL. Backups are taken from the command line through popen
 * or typed into the server's console, and the backup folder is checked for its integrity result,
 * the record numbers it holds and which attached files it copied. Restore tests damage copies of a
 * backup, or hold the live database open, to check that restore refuses and leaves the live
 * database as it was, and that a forced restore puts records and files back. The last tests cover
 * keeping the newest N backups, both on the command line and in the server's daily schedule.
 */
#include "tests/support/editor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using namespace support;
using namespace std::chrono_literals;

// Exit code of a command plus its stdout and stderr merged; status stays -1 when the process did
// not end through exit, e.g. when a signal killed it.
struct Outcome {
  int status = -1;
  std::string output;
};

// The program run as a command in the working folder, as staff would run it.
Outcome Command(const fs::path& workdir, const std::string& args) {
  // Folder and binary are single-quoted so spaces in them survive the shell, while args stays
  // unquoted so it splits into words; 2>&1 lets the tests search one text for messages from either
  // stream.
  const std::string line = "cd '" + workdir.string() + "' && '" + NORVALY_BINARY + "' " + args + " 2>&1";
  Outcome out;
  FILE* pipe = popen(line.c_str(), "r");
  // fread returns 0 only at end of stream, so the loop collects everything the command writes
  // before pclose waits for it to end.
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.output.append(buffer, n);
  const int status = pclose(pipe);
  // A killed command gives -1, which never equals the 0, 1 or 2 the tests expect.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Set of the non-NULL 标准号 values in BZ; a statement that does not prepare, e.g. on a file with no
// BZ table, gives an empty set instead of failing here.
std::set<std::string> Numbers(const fs::path& db) {
  std::set<std::string> out;
  for (const auto& row : TrySelect(db, "SELECT 标准号 FROM BZ").value_or(std::vector<Row>{}))
    if (row[0]) out.insert(*row[0]);
  return out;
}

std::string Integrity(const fs::path& db) {
  // Gives the single row's text when integrity_check returns exactly one row, which is "ok" for a
  // sound file; several error rows, or no rows at all, give "not ok".
  auto rows = TrySelect(db, "PRAGMA integrity_check").value_or(std::vector<Row>{});
  return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "not ok";
}

// Entries come back sorted by full path; the keep-N test reads folders[1] as the later backup,
// which holds only while folder names sort in the order they were made.
std::vector<fs::path> Backups(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps the bytes exact; the stream is a temporary, so it is flushed and closed at the
// end of the statement, before the caller reads the file back.
void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A socket file nobody listens on, as a server killed outright leaves;
// bound from the folder itself, as the full path may not fit an address.
void LeaveStaleSocket(const fs::path& workdir) {
  // The bind runs in a forked child so its chdir never moves the test process; the child leaves
  // through _exit without closing the socket, so the file stays with no listener behind it.
  const pid_t child = fork();
  if (child == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Relative to the working folder after chdir; the restore test checks that this is dir.db()
    // plus ".sock".
    std::strcpy(address.sun_path, "wwwroot/DB/BZ.DB.sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(chdir(workdir.c_str()) == 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A status of 0 means the child exited normally with code 0, i.e. both chdir and bind succeeded.
  ASSERT_EQ(status, 0);
}

// About 3 MB, so the copy takes many steps with saves between them.
const std::string kBigDb = kEditorDb +
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                           "INSERT INTO BZ SELECT 'Q ' || i, hex(randomblob(40)), '部门', '' FROM n;";

// Values go into acknowledged only after the server answered their save with ops and no error, so
// each one in the snapshot taken before the backup starts must be in the copy.
TEST(Backup, TakenWhileSixtyFourSessionsSaveHoldsEverySaveAcknowledgedBeforeIt) {
  Workdir dir;
  dir.MakeDb(kBigDb);
  Server server(dir.path(), {"--threads", "8"});
  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  // The client's patterns are compiled once here first: the library fills a
  // shared table the first time, which threads doing it at once would race on.
  Editor(server.port());
  std::vector<std::thread> savers;
  for (int s = 0; s < 64; ++s)
    savers.emplace_back([&, s] {
      Client c = Editor(server.port());
      ++ready;
      for (int i = 0; !stop && i < 200; ++i) {
        const std::string value = "S" + std::to_string(s) + "-" + std::to_string(i);
        if (!c.Event("IWBSBUTTON1").contains("ops")) return;
        auto saved = c.Event("BTNPOST", "click", {{"IWDBEDIT1", value}});
        if (!saved.contains("ops") || saved.contains("error")) return;
        std::lock_guard guard(mutex);
        acknowledged.insert(value);
      }
    });
  std::set<std::string> before;
  // Polls every 20 ms for up to 60 s; if the condition is never met, before stays empty and the
  // ASSERT_GE below fails once the backup has run.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard guard(mutex);
    // Starts the backup only once all 64 sessions are connected and at least 64 saves are
    // acknowledged, so the copy runs while saves keep coming in.
    if (ready == 64 && acknowledged.size() >= 64) {
      before = acknowledged;
      break;
    }
  }
  // The backup is a separate process; stop is set only after it returns, so saves go on during the
  // whole copy of the large database.
  const Outcome backup = Command(dir.path(), "backup out");
  stop = true;
  for (auto& t : savers) t.join();

  EXPECT_EQ(backup.status, 0) << backup.output;
  EXPECT_NE(backup.output.find("check passed"), std::string::npos) << backup.output;
  const auto folders = Backups(dir.path() / "out");
  ASSERT_EQ(folders.size(), 1u);
  const fs::path copy = folders[0] / "BZ.DB";
  EXPECT_EQ(Integrity(copy), "ok");
  const auto stored = Numbers(copy);
  ASSERT_GE(before.size(), 64u);
  for (const auto& value : before) EXPECT_TRUE(stored.count(value)) << value << " missing from the backup";
  // "Q 20000" is the last row kBigDb inserts, so the bulk data made it into the copy as well.
  EXPECT_TRUE(stored.count("Q 20000"));
  EXPECT_TRUE(server.WaitFor("check passed"));  // the server said it too
}

// Restore must refuse while the server runs, while another connection holds the database, and
// while the live file holds changes made after the backup; only --force then puts the backup back.
TEST(Backup, RestoreRoundTripPutsRecordsAndFilesBackAndRefusesWhileTheServerRuns) {
  Workdir dir;
  dir.MakeDb(kEditorDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  WriteFile(files / "a.pdf", "first");
  WriteFile(files / "b.pdf", "kept");
  // The stale socket exists before the server starts, so the server must start despite it; after
  // the server ends, the file must be gone.
  LeaveStaleSocket(dir.path());
  ASSERT_TRUE(fs::is_socket(dir.db().string() + ".sock"));
  {
    Server server(dir.path());
    // Typed into the server's console; WaitFor takes a pattern, so ".*" matches the text between
    // "Backup" and "check passed".
    server.Type("backup " + (dir.path() / "out").string());  // the console's command
    ASSERT_TRUE(server.WaitFor("Backup .* check passed"));
    Client c = Editor(server.port());
    ASSERT_TRUE(c.Event("IWBSBUTTON1").contains("ops"));
    // A record saved after the backup, plus a.pdf changed and b.pdf removed, is the state the
    // forced restore below has to undo.
    ASSERT_FALSE(c.Event("BTNPOST", "click", {{"IWDBEDIT1", "AFTER"}}).contains("error"));
    WriteFile(files / "a.pdf", "changed later");
    fs::remove(files / "b.pdf");
    const Outcome running = Command(dir.path(), "restore out");
    EXPECT_EQ(running.status, 1);
    EXPECT_NE(running.output.find("the server is running"), std::string::npos) << running.output;
  }
  EXPECT_FALSE(fs::exists(dir.db().string() + ".sock"));

  {
    // Another program holding the file counts as a running server.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dir.db().c_str(), &holder), SQLITE_OK);
    // An exclusive transaction keeps the file locked, so even --force must refuse; ROLLBACK
    // releases the lock before the next restore runs.
    ExecOn(holder, "BEGIN EXCLUSIVE");
    const Outcome held = Command(dir.path(), "restore out --force");
    EXPECT_EQ(held.status, 1);
    EXPECT_NE(held.output.find("in use by another program"), std::string::npos) << held.output;
    ExecOn(holder, "ROLLBACK");
    sqlite3_close(holder);
  }
  // Without --force the record saved after the backup blocks the restore, and AFTER still being
  // present shows that nothing was replaced.
  const Outcome newer = Command(dir.path(), "restore out");
  EXPECT_EQ(newer.status, 1);
  EXPECT_NE(newer.output.find("after the backup was taken"), std::string::npos) << newer.output;
  EXPECT_TRUE(Numbers(dir.db()).count("AFTER"));

  const Outcome forced = Command(dir.path(), "restore out --force");
  ASSERT_EQ(forced.status, 0) << forced.output;
  // Exactly {"GB 1"}: AFTER is gone, and each file is back as it was backed up, including b.pdf,
  // which had been removed.
  EXPECT_EQ(Numbers(dir.db()), (std::set<std::string>{"GB 1"}));
  EXPECT_EQ(ReadFile(files / "a.pdf"), "first");
  EXPECT_EQ(ReadFile(files / "b.pdf"), "kept");
  // The replaced database is kept beside it, change and all.
  std::vector<fs::path> sides;
  // The replaced database is looked for by its name prefix in the database's own folder; exactly
  // one such file must exist.
  for (const auto& e : fs::directory_iterator(dir.db().parent_path()))
    if (e.path().filename().string().starts_with("BZ.DB.before-restore-")) sides.push_back(e.path());
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_TRUE(Numbers(sides[0]).count("AFTER"));
  // The same backup again counts as not older than what it put back.
  EXPECT_EQ(Command(dir.path(), "restore out").status, 0);

  Server again(dir.path());
  Client reader(again.port());
  // A newly started server on the restored folder serves the record that was put back.
  EXPECT_NE(reader.Open().body().find("\"GB 1\""), std::string::npos);
}

TEST(Backup, RestoreRefusesADamagedBackupAndLeavesEverythingAsItWas) {
  Workdir dir;
  dir.MakeDb(kEditorDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  WriteFile(files / "a.pdf", "first");
  ASSERT_EQ(Command(dir.path(), "backup out").status, 0);
  // The one backup taken here serves as the source for every damaged copy below.
  const fs::path taken = Backups(dir.path() / "out").at(0);
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> damage;
    std::string said;
  } cases[] = {
      {"a page of the copy overwritten",
       [](const fs::path& b) {
         // Writes 4096 'U' bytes from offset 4096 and leaves the file's first page alone, so the
         // copy still opens and only the integrity check finds the damage.
         std::fstream f(b / "BZ.DB", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         f << std::string(4096, 'U');
       },
       "integrity check"},
      {"a file gone", [](const fs::path& b) { fs::remove(b / "files" / "a.pdf"); }, "manifest lists 1"},
      {"a file cut short", [](const fs::path& b) { WriteFile(b / "files" / "a.pdf", "f"); }, "has 1 bytes"},
      {"no manifest", [](const fs::path& b) { fs::remove(b / "manifest.json"); }, "no finished backup"},
      {"a manifest cut short", [](const fs::path& b) { WriteFile(b / "manifest.json", "{\"files\": ["); },
       "no readable manifest"},
      {"a name leading out of the folder",
       [](const fs::path& b) {
         std::string m = ReadFile(b / "manifest.json");
         // Length 7 is the quoted name "a.pdf" (1 + 5 + 1 characters), which is replaced by a path
         // that climbs two folders up.
         m.replace(m.find("\"a.pdf\""), 7, "\"../../a.pdf\"");
         WriteFile(b / "manifest.json", m);
       },
       "outside"},
  };
  // Taken before any restore attempt, so the check after the loop shows that no refused restore
  // changed a record.
  const auto numbers = Numbers(dir.db());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case damages its own copy under case<i>, keeping the original backup and the other
    // cases intact; --force below makes sure only the damage can cause the refusal.
    const fs::path copy = dir.path() / ("case" + std::to_string(i)) / taken.filename();
    fs::create_directories(copy.parent_path());
    fs::copy(taken, copy, fs::copy_options::recursive);
    cases[i].damage(copy);
    const Outcome restore = Command(dir.path(), "restore --force " + copy.string());
    EXPECT_EQ(restore.status, 1) << cases[i].what;
    EXPECT_NE(restore.output.find(cases[i].said), std::string::npos) << cases[i].what << ": " << restore.output;
  }
  EXPECT_EQ(Numbers(dir.db()), numbers);
  EXPECT_EQ(Backups(dir.db().parent_path()).size(), 1u);  // no side copy: nothing was replaced
}

// Three backups with --keep 2: the first copies both files; changing.pdf is then rewritten, so the
// second copies one file and finds one unchanged; new.pdf is then added, so the third copies one
// file out of three.
TEST(Backup, KeepsTheNewestNAndCopiesOnlyNewOrChangedFiles) {
  Workdir dir;
  dir.MakeDb(kEditorDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  WriteFile(files / "same.pdf", "same");
  WriteFile(files / "changing.pdf", "v1");
  const std::string expected[] = {"2 files (2 copied, 0 unchanged", "2 files (1 copied, 1 unchanged",
                                  "3 files (1 copied, 2 unchanged"};
  for (const auto& said : expected) {
    const Outcome backup = Command(dir.path(), "backup out --keep 2");
    EXPECT_EQ(backup.status, 0) << backup.output;
    EXPECT_NE(backup.output.find(said), std::string::npos) << backup.output;
    // Each change is made after the round whose message was just checked, so the next round is the
    // first to see it.
    if (said == expected[0]) WriteFile(files / "changing.pdf", "v22");
    if (said == expected[1]) WriteFile(files / "new.pdf", "new");
  }
  const auto folders = Backups(dir.path() / "out");
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& f : folders) EXPECT_TRUE(f.filename().string().starts_with("norvaly-")) << f;
  struct stat older {}, newer {};
  ASSERT_EQ(stat((folders[0] / "files" / "same.pdf").c_str(), &older), 0);
  ASSERT_EQ(stat((folders[1] / "files" / "same.pdf").c_str(), &newer), 0);
  // The same inode in both kept backups means the unchanged file was linked to the earlier copy
  // rather than written again.
  EXPECT_EQ(older.st_ino, newer.st_ino);
  EXPECT_EQ(ReadFile(folders[1] / "files" / "changing.pdf"), "v22");
  EXPECT_EQ(ReadFile(folders[1] / "files" / "new.pdf"), "new");
  EXPECT_EQ(Integrity(folders[1] / "BZ.DB"), "ok");
}

// Two command-line backups exist before the server starts; the scheduled backup must run about 5 s
// later, remove those two older ones and keep only its own.
TEST(Backup, DailyBackupRunsAtItsTimeAndKeepsTheNewestN) {
  Workdir dir;
  dir.MakeDb(kEditorDb);
  const fs::path out = dir.path() / "out";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Command(dir.path(), "backup out").status, 0);
  const std::time_t at = std::time(nullptr) + 5;
  std::tm tm{};
  localtime_r(&at, &tm);
  char time[16];
  // The time is written in local time as HH:MM:SS, 5 s ahead, which leaves the server time to
  // start before it comes due.
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  Server server(dir.path(), {"--backup-folder", out.string(), "--backup-time", time, "--backup-keep", "1"});
  EXPECT_NE(server.output().find("Daily backup at"), std::string::npos) << server.output();
  ASSERT_TRUE(server.WaitFor("check passed; removed 2 older backup\\(s\\), 1 kept", 30s)) << server.output();
  EXPECT_EQ(Backups(out).size(), 1u);
  // 24:00 is not a valid time of day, and the program rejects it with exit status 2.
  EXPECT_EQ(Command(dir.path(), "--backup-time 24:00").status, 2);
}

}  // namespace
