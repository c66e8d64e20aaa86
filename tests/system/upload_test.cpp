/*
 * Drives the editor's upload address from end to end against a running server and checks what
 * lands in wwwroot/files. Each test builds a fresh work folder and database with an editor
 * account, starts a server and logs in through Editor. Uploads go out as multipart POSTs built by
 * Multipart and sent by Upload, or as hand-written raw requests on a socket when a test must
 * stall, trickle or cut a body. Listing reads the folder back, so tests can assert that no
 * temporary or stray file remains. The last tests use partly sent requests to test the shared
 * memory budget of the import endpoint.
 */
#include "tests/support/editor.h"

namespace {

using namespace support;

// The widget's upload address; the tests expect it to answer only while the session is on the edit
// page.
const std::string kUrl = "/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true";
const std::string kBoundary = "----norvalyTestBoundary7MA4YWxk";

// Builds a two-part body: file_data with `content` under the given filename, then a fileId field.
// with_filename=false drops the filename attribute, to test a nameless part. `content` is inserted
// raw, so binary bytes and boundary-like text in it must survive parsing.
std::string Multipart(const std::string& disposition_name, const std::string& content, bool with_filename = true) {
  std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file_data\"";
  if (with_filename) body += "; filename=\"" + disposition_name + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"fileId\"\r\n\r\nx\r\n--" + kBoundary + "--\r\n";
  return body;
}

// The multipart Content-Type with kBoundary is added only when the caller gives none, so a test
// can send a wrong or boundary-less type. headers is taken by value so the default can be added to
// it.
Response Upload(Client& c, const std::string& body, const std::string& target = kUrl,
                std::map<std::string, std::string> headers = {}) {
  if (!headers.count("Content-Type")) headers["Content-Type"] = "multipart/form-data; boundary=" + kBoundary;
  return c.Request(bhttp::verb::post, target, body, headers);
}

// Sorted, so comparisons do not depend on directory order; hidden temporary names are included.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The schema plus the editor account that Editor logs in with.
const std::string kDb = std::string(kSchema) + kEditorUser;

TEST(Upload, SavesUnderItsOwnNameAndReplacesWhole) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());
  Client c = Editor(server.port());
  // The first content holds a NUL, a 0xff byte and boundary-like text; its explicit length of 36
  // keeps the bytes after the NUL. The second upload replaces it with shorter content, so the old
  // file must be replaced whole, not overwritten in place. Windows paths keep only the part after
  // the last backslash or drive colon, empty content gives an empty file, and a 200-character name
  // is kept.
  struct Case {
    std::string sent_name, saved_name, content;
  } cases[] = {
      {"报告.pdf", "报告.pdf", std::string("%PDF-1.4\0\xff binary\r\n--not-a-boundary", 36)},
      {"报告.pdf", "报告.pdf", "short"},  // replaced by a shorter file
      {"C:\\docs\\a.txt", "a.txt", "from windows"},
      {"d:evil.txt", "evil.txt", "after the colon"},
      {"empty.txt", "empty.txt", ""},
      {std::string(200, 'n') + ".txt", std::string(200, 'n') + ".txt", "long name"},
  };
  for (const auto& k : cases) {
    auto r = Upload(c, Multipart(k.sent_name, k.content));
    EXPECT_EQ(r.result_int(), 200) << k.sent_name << ": " << r.body();
    // The answer is JSON text but labelled text/html.
    EXPECT_EQ(r.body(), "{\"id\": \"1\"}");
    EXPECT_EQ(r[bhttp::field::content_type], "text/html; charset=UTF-8");
    EXPECT_EQ(ReadFile(files / k.saved_name), k.content) << k.saved_name;
  }
  // Nothing else is left in the folder, temporary files included.
  EXPECT_EQ(Listing(files).size(), 5u);

  // The widget's completion event re-renders the empty region.
  auto done = c.Event("IWBSFILE1", "fileuploaded");
  ASSERT_EQ(done["ops"].size(), 1u) << done.dump();
  EXPECT_EQ(done["ops"][0]["id"], "IWBSREGION3");
}

TEST(Upload, HostileNamesAndBrokenBodiesAreRefusedAndNothingIsWritten) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());
  Client c = Editor(server.port());
  const std::string type = "multipart/form-data; boundary=" + kBoundary;
  // The refused cases are path separators, dot-dot, a bare drive, an empty name, a control
  // character, invalid UTF-8, a part without a filename, a body with no boundary, a closing
  // boundary only, a body cut off at 120 bytes, and a Content-Type lacking its boundary. Each must
  // answer 400 with a non-empty body.
  struct Case {
    std::string body, content_type;
    int status;
  } cases[] = {
      {Multipart("../outside.txt", "x"), type, 400},
      {Multipart("sub/inner.txt", "x"), type, 400},
      {Multipart("..", "x"), type, 400},
      {Multipart("C:\\..", "x"), type, 400},
      {Multipart("", "x"), type, 400},
      {Multipart("C:\\", "x"), type, 400},
      {Multipart("a\x01.txt", "x"), type, 400},
      {Multipart("bad\xff\xfe.txt", "x"), type, 400},
      {Multipart("nameless", "x", false), type, 400},
      {"no boundary anywhere in this body", type, 400},
      {"--" + kBoundary + "--\r\n", type, 400},
      {Multipart("cut.txt", "x").substr(0, 120), type, 400},
      {Multipart("x.txt", "x"), "multipart/form-data", 400},
  };
  for (const auto& k : cases) {
    auto r = Upload(c, k.body, kUrl, {{"Content-Type", k.content_type}});
    EXPECT_EQ(r.result_int(), k.status) << k.body.substr(0, 80);
    EXPECT_FALSE(r.body().empty());
  }
  // Nothing was written, neither in the folder nor next to it.
  EXPECT_TRUE(Listing(files).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "wwwroot" / "outside.txt"));
  // The server goes on.
  EXPECT_EQ(Upload(c, Multipart("ok.txt", "ok")).result_int(), 200);
}

TEST(Upload, WithoutTheEditPageOrSessionOrFolder) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());

  Client stranger(server.port());
  auto r = Upload(stranger, Multipart("a.txt", "x"));
  // Without a session the address answers 404 with the reason "Not found", not 403, so it does not
  // show it exists.
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.reason(), "Not found");
  Client query_page(server.port());
  query_page.Open();
  // A session still on the query page gets the same 404, as do /$iwbs/ paths that name no
  // component or an unknown one.
  EXPECT_EQ(Upload(query_page, Multipart("a.txt", "x")).result_int(), 404);
  EXPECT_EQ(query_page.Get("/$iwbs/").result_int(), 404);
  EXPECT_EQ(query_page.Get("/$iwbs/IWBSFILE1.nothing").result_int(), 404);

  Client c = Editor(server.port());
  // Even on the edit page, the bare prefix is not an address.
  EXPECT_EQ(c.Get("/$iwbs/").result_int(), 404);
  // The same name unqualified resolves through the current page.
  EXPECT_EQ(Upload(c, Multipart("b.txt", "y"), "/$iwbs/EditForm.IWBSFILE1.uploadUrl?IWFileUploader=true").result_int(), 200);
  // With the files folder removed, the upload fails with 500 and a plain-text message naming the
  // relative path. The test recreates the folder so later listings work.
  fs::remove_all(files);
  r = Upload(c, Multipart("c.txt", "z"));
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r[bhttp::field::content_type], "text/plain");
  EXPECT_EQ(r.body(), "Cannot create file \"wwwroot/files/c.txt\". No such file or directory");
  fs::create_directories(files);

  // After going back to the query page the address answers 404.
  c.Event("IWLINK1");
  c.Open();
  EXPECT_EQ(Upload(c, Multipart("d.txt", "w")).result_int(), 404);
  EXPECT_TRUE(Listing(files).empty());
}

TEST(Upload, WholeBodyNamedByHeader) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());
  Client c = Editor(server.port());
  const std::string target = "/$iwbs/IWBSFILE1.uploadUrl";
  // A Content-Type with no boundary makes the whole body the file, named by the percent-decoded
  // X-File-Name, which gives "报告 x.txt".
  auto r = Upload(c, "raw bytes", target,
                  {{"Content-Type", "multipart/form-data"}, {"X-File-Name", "%E6%8A%A5%E5%91%8A%20x.txt"}});
  EXPECT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(ReadFile(files / "报告 x.txt"), "raw bytes");
  // %2F decodes to a slash, so the name would step up a folder and is refused with 400.
  r = Upload(c, "raw", target, {{"Content-Type", "multipart/form-data"}, {"X-File-Name", "..%2Fup.txt"}});
  EXPECT_EQ(r.result_int(), 400);
  // A streamed body must state its length.
  const std::string chunked = "POST " + target + " HTTP/1.1\r\nHost: x\r\nCookie: velmish=" + c.cookie() +
                              "\r\nX-IW-Token: " + c.token() + "\r\nContent-Type: multipart/form-data\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  EXPECT_NE(RawExchange(server.port(), chunked).find("HTTP/1.1 411"), std::string::npos);
  EXPECT_EQ(Listing(files), std::vector<std::string>{"报告 x.txt"});
}

TEST(Upload, BrokenConnectionLeavesNoPartialFile) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());
  Client c = Editor(server.port());
  ASSERT_EQ(Upload(c, Multipart("keep.txt", "old content")).result_int(), 200);
  {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
    // The body is cut to 200000 bytes while Content-Length claims 400000, so the server keeps
    // waiting for the rest.
    const std::string head_of_body = Multipart("keep.txt", std::string(300000, 'n')).substr(0, 200000);
    std::string request = "POST " + kUrl + " HTTP/1.1\r\nHost: x\r\nCookie: velmish=" + c.cookie() +
                          "\r\nX-IW-Token: " + c.token() + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                          "\r\nContent-Length: 400000\r\n\r\n" + head_of_body;
    net::write(socket, net::buffer(request));
    // The half-sent upload is being spooled to a temporary file...
    for (int i = 0; i < 200 && Listing(files).size() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(Listing(files).size(), 2u);
  }  // ...when the client goes away.
  // The server notices, removes its temporary file and keeps the old one.
  for (int i = 0; i < 200 && Listing(files).size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(Listing(files), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadFile(files / "keep.txt"), "old content");
  EXPECT_EQ(Upload(c, Multipart("next.txt", "fine")).result_int(), 200);
}

TEST(Upload, TwoUploadsOfOneNameAtOnceLeaveOneWhole) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());
  Client first = Editor(server.port());
  Client second = Editor(server.port());
  // 3 MiB and 2 MiB of different bytes, so a file mixing both, or one cut short, cannot pass as
  // either.
  const std::string a(3 << 20, 'a'), b(2 << 20, 'b');
  int status_a = 0, status_b = 0;
  std::thread ta([&] { status_a = Upload(first, Multipart("same.bin", a)).result_int(); });
  std::thread tb([&] { status_b = Upload(second, Multipart("same.bin", b)).result_int(); });
  ta.join();
  tb.join();
  EXPECT_EQ(status_a, 200);
  EXPECT_EQ(status_b, 200);
  const std::string saved = ReadFile(files / "same.bin");
  // Exactly one body survives whole, and neither upload's temporary file is left behind.
  EXPECT_TRUE(saved == a || saved == b) << saved.size();
  EXPECT_EQ(Listing(files), std::vector<std::string>{"same.bin"});
}

// Uploads come from the session's own edit page: another site's page, or a
// request without the page's token, writes nothing.
TEST(Upload, CrossSiteOrWithoutThePageTokenIsRefused) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  Server server(dir.path());
  Client c = Editor(server.port());
  const std::string token = c.token();
  // The first two cases carry the right token but signal a foreign origin; the last two have the
  // right origin but an empty or wrong 32-character token. Each must answer 403.
  struct Case {
    std::map<std::string, std::string> headers;
    std::string token;
  } cases[] = {
      {{{"Origin", "http://evil.example"}}, token},
      {{{"Sec-Fetch-Site", "cross-site"}}, token},
      {{}, ""},
      {{}, "0123456789abcdef0123456789abcdef"},
  };
  for (auto& k : cases) {
    c.set_token(k.token);
    auto r = Upload(c, Multipart("evil.html", "<script>1</script>"), kUrl, k.headers);
    EXPECT_EQ(r.result_int(), 403) << (k.headers.empty() ? "token " + k.token : k.headers.begin()->first);
  }
  EXPECT_TRUE(Listing(files).empty());
  c.set_token(token);
  // An Origin equal to the server's own address is accepted.
  EXPECT_EQ(Upload(c, Multipart("fine.txt", "ok"), kUrl, {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}})
                .result_int(),
            200);
  EXPECT_EQ(Listing(files), std::vector<std::string>{"fine.txt"});
}

// Temporary files of uploads that a crash cut off are removed at start;
// nothing else is touched, not even names that merely look alike.
TEST(Upload, StaleTemporaryFilesAreRemovedAtStart) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  // Only names with a leading dot, "upload-", 32 lowercase hex digits and ".part" are removed. The
  // kept list varies one of these each time: too few digits, uppercase hex, no leading dot, or a
  // different name altogether.
  const std::vector<std::string> ours = {".upload-0123456789abcdef0123456789abcdef.part",
                                         ".upload-ffffffffffffffffffffffffffffffff.part"};
  const std::vector<std::string> kept = {".upload-0123.part", ".upload-0123456789ABCDEF0123456789ABCDEF.part",
                                         "upload-0123456789abcdef0123456789abcdef.part", "report.part", "a.pdf"};
  for (const auto& name : ours) std::ofstream(files / name) << "half";
  for (const auto& name : kept) std::ofstream(files / name) << "keep";
  // A directory with a matching name is left in place, since it is not a file.
  fs::create_directory(files / ".upload-00000000000000000000000000000000.part");  // not a file
  Server server(dir.path());
  ASSERT_NE(server.port(), 0) << server.output();
  // Accepts the log line whether WaitFor sees it within 2 s or it is already in the gathered
  // output.
  EXPECT_TRUE(server.WaitFor("Removed 2 unfinished upload", std::chrono::seconds(2)) ||
              server.output().find("Removed 2 unfinished upload") != std::string::npos)
      << server.output();
  std::vector<std::string> expected = kept;
  expected.push_back(".upload-00000000000000000000000000000000.part");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(files), expected);
}

}  // namespace

namespace {

TEST(Upload, TrickleIsCutOffByTheMinimumRateOthersAreServed) {
  Workdir dir;
  dir.MakeDb(kDb);
  const fs::path files = dir.path() / "wwwroot" / "files";
  // 200 bytes due every 2 s; each piece may still take 30 s to come.
  Server server(dir.path(), {"--upload-min-rate", "100", "--upload-rate-window", "2", "--read-timeout", "30"});
  Client c = Editor(server.port());
  // A fast 4 MiB upload passes under the same rule.
  ASSERT_EQ(Upload(c, Multipart("fast.bin", std::string(4 << 20, 'f'))).result_int(), 200);

  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  const std::string body = Multipart("slow.txt", std::string(1000, 's'));
  // The headers go out in full, with the real body length, so the server starts taking the body.
  net::write(socket, net::buffer("POST " + kUrl + " HTTP/1.1\r\nHost: x\r\nCookie: velmish=" + c.cookie() +
                                 "\r\nX-IW-Token: " + c.token() + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // A byte a second, far within the read time-out, until the server hangs up.
  // It is taken and then cut off, not refused with an answer.
  bool cut = false, answered = false;
  // Sends at most 12 bytes, one per round, each followed by up to 1 s of waiting for data. recv
  // returning bytes means the server answered, while 0 or an error means it hung up.
  for (std::size_t sent = 0; sent < 12 && !cut; ++sent) {
    boost::system::error_code ec;
    net::write(socket, net::buffer(body.data() + sent, 1), ec);
    if (ec) {
      cut = true;
      break;
    }
    // After the second byte, another client loads a page, which shows the server still serves
    // others while this connection trickles.
    if (sent == 1) {
      Client other(server.port());
      EXPECT_EQ(other.Open().result_int(), 200);
    }
    pollfd p{socket.native_handle(), POLLIN, 0};
    char byte;
    if (poll(&p, 1, 1000) > 0) {
      const ssize_t got = ::recv(socket.native_handle(), &byte, 1, 0);
      answered = answered || got > 0;
      cut = got <= 0;
    }
  }
  EXPECT_FALSE(answered);
  EXPECT_TRUE(cut);
  // The spooled part is gone.
  for (int i = 0; i < 200 && Listing(files).size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Only fast.bin remains; the trickled upload's spool was removed.
  EXPECT_EQ(Listing(files), std::vector<std::string>{"fast.bin"});
  EXPECT_EQ(Upload(c, Multipart("next.txt", "fine")).result_int(), 200);
}

}  // namespace

namespace {

// An import upload sent as far as its header and `sent` bytes of its body.
std::unique_ptr<tcp::socket> StartImport(net::io_context& io, unsigned short port, const Client& c,
                                         std::size_t sent = 1000) {
  // Declares a 20 MiB body but writes only `sent` bytes, and returns the socket still open, so the
  // upload stays in progress. With sent=0 only the headers go out.
  auto socket = std::make_unique<tcp::socket>(io);
  socket->connect({net::ip::make_address("127.0.0.1"), port});
  const std::string request = "POST /$/import HTTP/1.1\r\nHost: x\r\nCookie: velmish=" + c.cookie() +
                              "\r\nX-IW-Token: " + c.token() + "\r\nX-File-Name: a.csv\r\nContent-Length: " +
                              std::to_string(20u << 20) + "\r\n\r\n" + std::string(sent, 'x');
  net::write(*socket, net::buffer(request));
  return socket;
}

// Blocks until a full answer arrives, so it is called only where the server is expected to answer.
bhttp::response<bhttp::string_body> AnswerTo(tcp::socket& socket) {
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  return response;
}

// Whether an upload that sent no body was turned away: the server answers
// before the body only to refuse.
bool TurnedAway(tcp::socket& socket) {
  // Polls for up to 2 s (80 × 25 ms). Any bytes are read as an answer, and only a 503 counts as
  // refused; silence means the server is waiting for the body.
  for (int i = 0; i < 80; ++i) {
    if (socket.available() > 0) return AnswerTo(socket).result_int() == 503;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

// Import files are held in memory while they arrive: beyond the budget of
// all sessions together an upload is turned away at once, and an upload
// that ends gives its share back.
TEST(Upload, ImportsAtOnceBeyondTheirMemoryAreTurnedAwayUntilOneEnds) {
  Workdir dir;
  dir.MakeDb(kDb);
  Server server(dir.path());
  Client c = Editor(server.port());
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(StartImport(io, server.port(), c));  // 60 of 64 MiB
  // Gives the server time to register the three held uploads before the fourth arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A fourth 20 MiB import would exceed the budget, so it is answered before it sends any body.
  auto refused = StartImport(io, server.port(), c, 0);
  const auto answer = AnswerTo(*refused);
  EXPECT_EQ(answer.result_int(), 503);
  EXPECT_EQ(answer.body(), "服务器正忙于其他导入，请稍后再试。");
  // A small one still fits beside them.
  const auto small = c.Request(bhttp::verb::post, "/$/import", "标准号\n", {{"X-File-Name", "a.csv"}});
  EXPECT_NE(small.result_int(), 503) << small.body();

  held.pop_back();  // a client goes away mid-upload
  bool turned_away = true;
  // Retries up to 100 times, because the share is freed only once the server notices the dropped
  // connection. Each attempt's socket is a temporary, closed at the end of the statement.
  for (int i = 0; i < 100 && turned_away; ++i) turned_away = TurnedAway(*StartImport(io, server.port(), c, 0));
  EXPECT_FALSE(turned_away);
}
