// Client of bench/run.sh for what editors do: upload a standard's file, and
// step through the records on the edit page. Blocking sockets to 127.0.0.1
// only; every loop ends on a count, and a watchdog ends the process if the
// server stops answering.
//
//   editor upload --port P --bytes N [--login USER:PASSWORD | --path /upload] [--pid PID] [--name FILE]
//   editor verify --file F --bytes N [--skip K]
//   editor steps  --ports P[,P2...] --login USER:PASSWORD [--repeat N] [--turns N] [--pids PID[,PID2...]]
//                 [--text-bytes N]
//   editor saves  --ports P[,P2...] --login USER:PASSWORD [--repeat N]
//
// An upload body is generated while it is sent, so a 1 GiB body costs the
// client no memory; verify regenerates it to compare a saved file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/http_client.h"
#include "common/page_text.h"
#include "common/proc.h"
#include "common/watchdog.h"
#include "http/util.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
constexpr const char* kUploadTarget = "/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true";
constexpr const char* kBoundary = "----NorvalyBench7MA4YWxkTrZu0gW";

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every answer is needed here: a failed one ends the run.
Reply MustExchange(Connection& connection, const std::string& request) {
  Reply reply;
  if (!connection.Exchange(request, reply)) Fail(connection.error());
  return reply;
}

// The shown 标准号, to tell that a click moved the current record.
std::string CurrentNumber(const std::string& html) {
  const std::string tag = TagOf(html, "IWDBEDIT1");
  if (tag.empty()) Fail("the edit page has no IWDBEDIT1");
  return Attribute(tag, "value");
}

// A logged-in session showing the edit page.
struct EditSession {
  unsigned short port;
  Session web;
  Connection connection;
  long pid = 0;
  long rss_before_edit = -1, rss_after_edit = -1;
  double edit_ms = 0;  // the edit link's click and the edit page it leads to

  explicit EditSession(unsigned short p) : port(p), connection(p) {}

  Reply Event(const std::string& control, const std::string& values = "{}") {
    Reply reply = MustExchange(connection, EventRequest(port, web, control, values));
    if (!reply.cookie.empty()) web.cookie = reply.cookie;  // the id is renewed at login
    return reply;
  }

  // The page as the server draws it now; takes its token.
  Reply Page(const std::string& form) {
    Reply reply = MustExchange(connection, Request(port, GetHead("/", web.cookie)));
    const std::string body = BodyTag(reply.body);
    if (reply.status != 200 || Attribute(body, "data-iw-form") != form)
      Fail("GET / did not show " + form + " (status " + std::to_string(reply.status) + ")");
    web.token = Attribute(body, "data-iw-token");
    return reply;
  }

  std::string OpenEditPage(const std::string& login) {
    const auto colon = login.find(':');
    if (colon == std::string::npos) Fail("--login takes USER:PASSWORD");
    auto first = OpenSession(connection, port);
    if (!first) Fail("the first visit gave no session");
    web = *first;
    Reply login_reply = Event("IWBUTTON5", "{\"IWEDIT3\":" + JsonString(login.substr(0, colon)) +
                                               ",\"IWEDIT4\":" + JsonString(login.substr(colon + 1)) + "}");
    if (login_reply.status != 200 || login_reply.body.find("IWEDIT3") == std::string::npos)
      Fail("login failed: " + login_reply.body.substr(0, 200));
    if (pid > 0) rss_before_edit = RssKib(pid);
    const auto start = Clock::now();
    Reply link = Event("IWLINK2");
    if (link.body.find("\"reload\":true") == std::string::npos)
      Fail("the edit link did not switch pages: " + link.body.substr(0, 200));
    Reply edit = Page("EditForm");
    edit_ms = MsSince(start);
    if (pid > 0) rss_after_edit = RssKib(pid);
    return CurrentNumber(edit.body);
  }
};

// The generated content: byte i of a body is block[i % kPeriod]. The period
// is no power of two so that pieces start at shifting offsets. No CR is
// followed by LF, so no delimiter line can appear inside, while every byte
// value (CR included) does.
constexpr std::size_t kPeriod = (1u << 20) + 4093;

std::vector<char> MakeBlock() {
  std::vector<char> block(2 * kPeriod);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    block[i] = static_cast<char>(state >> 24);
  }
  for (std::size_t i = 0; i < kPeriod; ++i)
    if (block[i] == '\r' && block[(i + 1) % kPeriod] == '\n') block[(i + 1) % kPeriod] = 'n';
  std::memcpy(block.data() + kPeriod, block.data(), kPeriod);
  return block;
}

// The multipart body around the generated content.
struct UploadFrame {
  std::string preamble, epilogue;
  explicit UploadFrame(const std::string& name)
      : preamble(std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"IWBSFILE1\"; filename=\"" +
                 name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n"),
        epilogue(std::string("\r\n--") + kBoundary +
                 "\r\nContent-Disposition: form-data; name=\"fileId\"\r\n\r\n1_bench\r\n--" + kBoundary + "--\r\n") {}
};

// False when the server stopped reading before the end.
bool SendUpload(Connection& connection, const std::string& head, const UploadFrame& frame,
                const std::vector<char>& block, std::uint64_t bytes) {
  bool sent = connection.Send(head) && connection.Send(frame.preamble);
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::uint64_t at = 0; sent && at < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - at));
    sent = connection.Send(block.data() + at % kPeriod, n);
    at += n;
  }
  return sent && connection.Send(frame.epilogue);
}

int Upload(const Args& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const std::uint64_t bytes = options.Number("bytes", 1 << 30, 0, 1LL << 40);
  const long pid = static_cast<long>(options.Number("pid", 0, 0, 1 << 30));
  StartWatchdog(static_cast<double>(options.Number("limit", 600, 1, 3600)));

  EditSession session(port);
  std::string target = options.Get("path");
  const auto setup_start = Clock::now();
  if (!options.Get("login").empty()) {
    session.OpenEditPage(options.Get("login"));
    target = kUploadTarget;
  }
  if (target.empty()) Fail("upload needs --login or --path");
  const double setup_ms = MsSince(setup_start);

  const UploadFrame frame(options.Get("name", "bench-upload.bin"));
  const std::uint64_t length = frame.preamble.size() + bytes + frame.epilogue.size();
  RequestHead head = PostHead(target, session.web.cookie, std::string("multipart/form-data; boundary=") + kBoundary);
  head.token = session.web.token;  // uploads carry the page's token
  head.length = length;

  const std::vector<char> block = MakeBlock();
  // A new connection, as a browser's upload gets.
  Connection connection(port);
  if (!connection.Open()) Fail(connection.error());
  RssSampler rss(pid);
  const auto start = Clock::now();
  const bool sent = SendUpload(connection, Request(port, head), frame, block, bytes);
  Reply reply;
  if (!connection.Read(reply)) Fail("no answer to the upload: " + connection.error());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rss.Stop();
  std::string answer;
  for (char c : reply.body.substr(0, 60)) answer += std::isspace(static_cast<unsigned char>(c)) ? '_' : c;
  std::printf("status=%d sent=%d bytes=%llu body_bytes=%llu preamble=%zu seconds=%.3f mib_s=%.1f setup_ms=%.1f "
              "rss_before_kib=%ld rss_max_kib=%ld rss_after_kib=%ld answer=%s\n",
              reply.status, sent ? 1 : 0, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(length), frame.preamble.size(), seconds,
              static_cast<double>(length) / 1048576.0 / seconds, setup_ms, rss.before(), rss.max(), rss.after(),
              answer.empty() ? "-" : answer.c_str());
  return reply.status == 200 && sent ? 0 : 1;
}

// Compares a file, after its first `skip` bytes, with the generated content.
struct ContentCheck {
  const std::vector<char> block = MakeBlock();
  std::uint64_t bytes, skip;
  std::uint64_t at = 0, total = 0;
  std::uint64_t mismatch = UINT64_MAX;

  void Take(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n && mismatch == UINT64_MAX;) {
      if (total + i < skip) {
        i = static_cast<std::size_t>(std::min<std::uint64_t>(skip - total, static_cast<std::uint64_t>(n)));
        continue;
      }
      const std::size_t run = static_cast<std::size_t>(
          std::min<std::uint64_t>({static_cast<std::uint64_t>(n) - i, bytes > at ? bytes - at : 0, kPeriod}));
      if (run == 0) break;
      if (std::memcmp(data + i, block.data() + at % kPeriod, run) != 0) {
        for (std::size_t k = 0; k < run; ++k)
          if (data[i + k] != block[(at + k) % kPeriod]) {
            mismatch = at + k;
            break;
          }
      }
      at += run;
      i += run;
    }
    total += n;
  }
};

int Verify(const Args& options) {
  const std::string path = options.Get("file");
  ContentCheck check{.bytes = static_cast<std::uint64_t>(options.Number("bytes", 1 << 30, 0, 1LL << 40)),
                     .skip = static_cast<std::uint64_t>(options.Number("skip", 0, 0, 1 << 20))};
  StartWatchdog(static_cast<double>(options.Number("limit", 300, 1, 3600)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path + ": " + std::strerror(errno));
  std::vector<char> buffer(4 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    check.Take(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const bool same = check.mismatch == UINT64_MAX && check.at == check.bytes;
  std::printf("same=%d file_bytes=%llu compared=%llu first_difference=%lld\n", same ? 1 : 0,
              static_cast<unsigned long long>(check.total), static_cast<unsigned long long>(check.at),
              check.mismatch == UINT64_MAX ? -1LL : static_cast<long long>(check.mismatch));
  return same ? 0 : 1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

std::string Samples(const std::vector<double>& values) {
  std::string out;
  char text[32];
  for (double v : values) {
    std::snprintf(text, sizeof text, "%s%.3f", out.empty() ? "" : ",", v);
    out += text;
  }
  return out;
}

std::vector<long> NumberList(const std::string& text, long low, long high) {
  std::vector<long> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const long value = std::strtol(text.substr(at, comma - at).c_str(), nullptr, 10);
    if (value < low || value > high) Fail("bad number in list " + text);
    out.push_back(value);
    at = comma + 1;
  }
  return out;
}

// Editors whose pages are opened after the first one's, the last of them
// the one under the clock: what every further editor costs.
constexpr int kFurtherEditors = 5;
// Pages opened, untimed and uncounted, between the first and the further
// ones: the first openings after the table's read meet what the read left
// behind (allocator, caches), which is no steady state.
constexpr int kWarmUpEditors = 3;

// One server's edit pages under the clock.
struct StepRun {
  std::unique_ptr<EditSession> first, session;
  std::vector<std::unique_ptr<EditSession>> others;  // warm-up and further pages, all left open
  double first_open_ms = 0, open_ms = 0;
  std::vector<double> edit_ms;
  long grown_kib = 0;  // by the further pages, each from its edit link to its page
  std::string first_number, after_next;
  std::vector<double> next_ms, turn_ms;
  std::size_t next_bytes = 0, page_bytes = 0;
};

void TimeNext(StepRun& run) {
  const auto start = Clock::now();
  const Reply reply = run.session->Event("BTNNEXT");
  run.next_ms.push_back(MsSince(start));
  if (!OpsAnswer(reply)) Fail("Next failed: " + reply.body.substr(0, 200));
  run.next_bytes = reply.body.size();
}

// The grid's page turn: the whole-page submit and the page it leads to.
void TimeTurn(StepRun& run) {
  EditSession& session = *run.session;
  const std::string body = "event=" + http::UrlEncode(EventBody(session.web.token, "TIWDBADVWEBGRID1", "{}",
                                                          "{\"action\":\"next\"}", "submit"));
  const auto start = Clock::now();
  const Reply submitted = MustExchange(
      session.connection,
      Request(session.port, PostHead("/$/submit", session.web.cookie, "application/x-www-form-urlencoded"), body));
  if (submitted.status != 303 || submitted.location != "/")
    Fail("the grid's page turn was not sent back to / (status " + std::to_string(submitted.status) + ")");
  const Reply page = session.Page("EditForm");
  run.turn_ms.push_back(MsSince(start));
  run.page_bytes = page.body.size();
}

// The first page's growth is the shared version of the table it read; its
// ratio to the table's text when the caller gives that.
std::string SharedFigures(const StepRun& run, long text_bytes) {
  const EditSession& first = *run.first;
  if (first.pid <= 0) return "shared_kib=- shared_text_ratio=-";
  const long kib = first.rss_after_edit - first.rss_before_edit;
  char text[96];
  if (text_bytes > 0)
    std::snprintf(text, sizeof text, "shared_kib=%ld shared_text_ratio=%.2f", kib,
                  static_cast<double>(kib) * 1024.0 / static_cast<double>(text_bytes));
  else
    std::snprintf(text, sizeof text, "shared_kib=%ld shared_text_ratio=-", kib);
  return text;
}

void PrintRun(StepRun& run, long text_bytes) {
  EditSession& session = *run.session;
  const std::string after_turns = CurrentNumber(session.Page("EditForm").body);
  if (after_turns == run.after_next) Fail("the grid's page turns did not move from " + run.after_next);
  const long rss_end = session.pid > 0 ? RssKib(session.pid) : -1;
  std::printf("port=%u open_ms=%.1f next_median_ms=%.3f turn_median_ms=%.3f next_bytes=%zu page_bytes=%zu "
              "rss_before_edit_kib=%ld rss_after_edit_kib=%ld rss_end_kib=%ld further_pages=%zu further_grown_kib=%ld "
              "edit_ms=%.2f warm_up_pages=%d first_open_ms=%.1f first_edit_ms=%.2f first_rss_before_edit_kib=%ld "
              "first_rss_after_edit_kib=%ld %s edit_samples_ms=%s "
              "next_samples_ms=%s turn_samples_ms=%s\n",
              session.port, run.open_ms, Median(run.next_ms), Median(run.turn_ms), run.next_bytes, run.page_bytes,
              session.rss_before_edit, session.rss_after_edit, rss_end, run.edit_ms.size(), run.grown_kib,
              Median(run.edit_ms), kWarmUpEditors, run.first_open_ms, run.first->edit_ms, run.first->rss_before_edit,
              run.first->rss_after_edit, SharedFigures(run, text_bytes).c_str(), Samples(run.edit_ms).c_str(),
              Samples(run.next_ms).c_str(), Samples(run.turn_ms).c_str());
}

void OpenFirst(StepRun& run, unsigned short port, long pid, const std::string& login) {
  run.first = std::make_unique<EditSession>(port);
  run.first->pid = pid;
  const auto start = Clock::now();
  run.first->OpenEditPage(login);
  run.first_open_ms = MsSince(start);
}

void OpenWarmUp(StepRun& run, const std::string& login) {
  run.others.push_back(std::make_unique<EditSession>(run.first->port));
  run.others.back()->OpenEditPage(login);
}

void OpenFurther(StepRun& run, int index, const std::string& login) {
  run.session = std::make_unique<EditSession>(run.first->port);
  run.session->pid = run.first->pid;
  const auto start = Clock::now();
  run.first_number = run.session->OpenEditPage(login);
  run.open_ms = MsSince(start);
  run.edit_ms.push_back(run.session->edit_ms);
  run.grown_kib += run.session->rss_after_edit - run.session->rss_before_edit;
  if (index + 1 < kFurtherEditors) run.others.push_back(std::move(run.session));
}

// Every server's first page (the read of its table), then the warm-up
// pages, then the further pages under the clock, the servers taking turns.
void OpenPages(std::vector<StepRun>& runs, const std::vector<long>& ports, const std::vector<long>& pids,
               const std::string& login) {
  for (std::size_t k = 0; k < runs.size(); ++k)
    OpenFirst(runs[k], static_cast<unsigned short>(ports[k]), pids[k], login);
  for (int i = 0; i < kWarmUpEditors; ++i)
    for (StepRun& run : runs) OpenWarmUp(run, login);
  for (int i = 0; i < kFurtherEditors; ++i)
    for (StepRun& run : runs) OpenFurther(run, i, login);
}

// Time of one answer to the edit page's Next button, and of one turn of the
// grid's page, on one or more servers. The servers take turns click by
// click, so that noise falls on all of them alike. One line of figures per
// server, in the given order.
int Steps(const Args& options) {
  const std::vector<long> ports = NumberList(options.Get("ports"), 1, 65535);
  std::vector<long> pids = NumberList(options.Get("pids", "0"), 0, 1 << 30);
  pids.resize(ports.size(), 0);
  const long repeat = static_cast<long>(options.Number("repeat", 100, 1, 10000));
  const long turns = static_cast<long>(options.Number("turns", 40, 1, 1000));
  const long text_bytes = static_cast<long>(options.Number("text-bytes", 0, 0, 1LL << 40));
  StartWatchdog(static_cast<double>(options.Number("limit", 300, 1, 3600)));

  std::vector<StepRun> runs(ports.size());
  OpenPages(runs, ports, pids, options.Get("login"));
  for (long i = 0; i < repeat; ++i)
    for (StepRun& run : runs) TimeNext(run);
  for (StepRun& run : runs) {
    run.after_next = CurrentNumber(run.session->Page("EditForm").body);
    if (run.after_next == run.first_number) Fail("Next did not move from " + run.first_number);
  }
  for (long i = 0; i < turns; ++i)
    for (StepRun& run : runs) TimeTurn(run);
  for (StepRun& run : runs) PrintRun(run, text_bytes);
  return 0;
}

}  // namespace

// Time of one 保存 of a changed 标准名称 (编辑, then 保存 timed), on one or
// more servers taking turns save by save. Each save changes the record, so
// each writes a row (and, where the server keeps it, a history line).
int Saves(const Args& options) {
  const std::vector<long> ports = NumberList(options.Get("ports"), 1, 65535);
  const long repeat = static_cast<long>(options.Number("repeat", 200, 1, 100000));
  StartWatchdog(static_cast<double>(options.Number("limit", 300, 1, 3600)));
  std::vector<std::unique_ptr<EditSession>> sessions;
  for (long port : ports) {
    sessions.push_back(std::make_unique<EditSession>(static_cast<unsigned short>(port)));
    sessions.back()->OpenEditPage(options.Get("login"));
  }
  std::vector<std::vector<double>> save_ms(sessions.size());
  for (long i = -10; i < repeat; ++i)  // ten untimed first
    for (std::size_t k = 0; k < sessions.size(); ++k) {
      EditSession& session = *sessions[k];
      if (!OpsAnswer(session.Event("BTNEDIT"))) Fail("编辑 failed on port " + std::to_string(session.port));
      const std::string values = "{\"IWDBEDIT2\":" + JsonString("保存 " + std::to_string(i)) + "}";
      const auto start = Clock::now();
      const Reply saved = session.Event("BTNPOST", values);
      const double ms = MsSince(start);
      if (!OpsAnswer(saved) || saved.body.find("\"error\"") != std::string::npos)
        Fail("保存 failed on port " + std::to_string(session.port) + ": " + saved.body.substr(0, 300));
      if (i >= 0) save_ms[k].push_back(ms);
    }
  for (std::size_t k = 0; k < sessions.size(); ++k)
    std::printf("port=%u saves=%zu save_median_ms=%.3f save_mean_ms=%.3f\n", sessions[k]->port, save_ms[k].size(),
                Median(save_ms[k]), Mean(save_ms[k]));
  return 0;
}

int main(int argc, char** argv) {
  return RunCommand("editor", argc, argv, {{"upload", Upload}, {"verify", Verify}, {"steps", Steps}, {"saves", Saves}});
}
