// A standard's file opened under "/$/file/": the bytes, validators, ranges,
// names that never reach a file, and the login setting.
#include <fstream>

#include "tests/support/editor.h"

namespace {

using namespace support;

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The bytes are fixed for each size, e.g. i = 0, 1, 2 gives 0, 131, 6 (262 & 0xff); the i / 4099
  // term shifts the pattern every 4099 bytes, so distant ranges do not repeat the same 256-byte
  // cycle.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

const std::string kPdfUrl = "/$/file/%E6%8A%A5%E5%91%8A%201.pdf";  // "报告 1.pdf"

// Each test gets a new working folder with a large PDF under a non-ASCII name with a space, plus a
// small DOCX.
struct Files : ::testing::Test {
  void SetUp() override {
    dir.MakeDb(kEditorDb);
    files = dir.path() / "wwwroot" / "files";
    Put(files / "报告 1.pdf", pdf);
    Put(files / "notes.docx", "docx bytes");
  }
  Workdir dir;
  fs::path files;
  // Large enough that sending has to wait for the socket many times.
  const std::string pdf = Pattern(24 * 1024 * 1024 + 17);
};

TEST_F(Files, BytesTypesAndHeaders) {
  Server server(dir.path());
  Client c(server.port());
  auto r = c.Get(kPdfUrl);
  ASSERT_EQ(r.result_int(), 200);
  // EXPECT_TRUE on == keeps a failure from printing 24 MB; only the size is shown.
  EXPECT_TRUE(r.body() == pdf) << "body of " << r.body().size() << " bytes differs";
  EXPECT_EQ(r[bhttp::field::content_type], "application/pdf");
  // The PDF is served inline and the DOCX as an attachment, with the name percent-encoded as UTF-8
  // in filename*.
  EXPECT_EQ(r[bhttp::field::content_disposition], "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(r["Content-Security-Policy"].find("sandbox"), std::string::npos);
  EXPECT_EQ(r[bhttp::field::accept_ranges], "bytes");
  EXPECT_FALSE(r[bhttp::field::etag].empty());
  EXPECT_FALSE(r[bhttp::field::last_modified].empty());

  auto doc = c.Get("/$/file/notes.docx");
  EXPECT_EQ(doc.body(), "docx bytes");
  EXPECT_EQ(doc[bhttp::field::content_disposition], "attachment; filename*=UTF-8''notes.docx");

  auto head = c.Request(bhttp::verb::head, kPdfUrl);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(pdf.size()));
  // HEAD gives the full length and the same ETag as GET, without a body.
  EXPECT_EQ(head[bhttp::field::etag], r[bhttp::field::etag]);
}

TEST_F(Files, RangesAndConditionalRequests) {
  Server server(dir.path());
  Client c(server.port());
  const std::string tag(c.Get("/$/file/notes.docx")[bhttp::field::etag]);
  const std::string pdf_tag(c.Request(bhttp::verb::head, kPdfUrl)[bhttp::field::etag]);
  const std::string size = std::to_string(pdf.size());
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    std::string body, content_range;
  } cases[] = {
      {{{"Range", "bytes=100-199"}}, 206, pdf.substr(100, 100), "bytes 100-199/" + size},
      {{{"Range", "bytes=-10"}}, 206, pdf.substr(pdf.size() - 10), "bytes " + std::to_string(pdf.size() - 10) + "-" +
                                                                        std::to_string(pdf.size() - 1) + "/" + size},
      {{{"Range", "bytes=" + std::to_string(pdf.size() - 3) + "-"}}, 206, pdf.substr(pdf.size() - 3), ""},
      {{{"Range", "bytes=" + size + "-"}}, 416, "", "bytes */" + size},
      {{{"Range", "bytes=0-1,5-6"}}, 200, pdf, ""},                      // several ranges: the whole file
      {{{"Range", "bytes=5-6"}, {"If-Range", "\"old\""}}, 200, pdf, ""},  // changed since: the whole file
      {{{"Range", "bytes=5-6"}, {"If-Range", pdf_tag}}, 206, pdf.substr(5, 2), "bytes 5-6/" + size},
      {{{"If-None-Match", pdf_tag}}, 304, "", ""},
      {{{"If-None-Match", "\"other\", W/" + pdf_tag}}, 304, "", ""},
      {{{"If-None-Match", tag}}, 200, pdf, ""},  // another file's tag
      {{{"If-Modified-Since", "Tue, 01 Jan 2999 00:00:00 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, pdf, ""},
  };
  for (const auto& k : cases) {
    auto r = c.Request(bhttp::verb::get, kPdfUrl, "", k.headers);
    // std::map sorts its keys, so where If-Range and Range are both sent, the label shows
    // If-Range, the one that sorts first.
    const std::string label = k.headers.begin()->first + ": " + k.headers.begin()->second;
    EXPECT_EQ(r.result_int(), k.status) << label;
    // The body is not compared for 416; an empty content_range skips the header check, e.g. for
    // the open-ended range.
    if (k.status != 416) {
      EXPECT_TRUE(r.body() == k.body) << label << " (" << r.body().size() << " bytes)";
    }
    if (!k.content_range.empty()) {
      EXPECT_EQ(r[bhttp::field::content_range], k.content_range) << label;
    }
  }
}

// After a file the same connection carries the next request.
TEST_F(Files, ConnectionGoesOnAfterAFile) {
  Server server(dir.path());
  // Three pipelined requests on one connection; the last one asks for Connection: close, so the
  // server ends the connection and the exchange can return.
  const std::string answer = RawExchange(
      server.port(), "GET /$/file/notes.docx HTTP/1.1\r\nHost: x\r\n\r\nGET " + kPdfUrl +
                         " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n"
                         "Connection: close\r\n\r\n");
  EXPECT_NE(answer.find("docx bytes"), std::string::npos);
  EXPECT_NE(answer.find("HTTP/1.1 206"), std::string::npos);
  EXPECT_NE(answer.find(pdf.substr(0, 10)), std::string::npos);
  EXPECT_NE(answer.find("IWBUTTON1"), std::string::npos) << "the start page after two files";
}

// Hidden and .part names, a subfolder, encoded slashes and dots, a symlink to the database, an
// empty name, a missing file and an embedded NUL must all give 404 without leaking the database or
// the partial upload.
TEST_F(Files, NamesOutsideTheUploadRuleFindNothing) {
  Put(files / ".hidden", "hidden");
  Put(files / ".upload-0123456789abcdef0123456789abcdef.part", "partial");
  fs::create_directories(files / "sub");
  Put(files / "sub" / "x.pdf", "nested");
  fs::create_symlink(dir.db(), files / "db-link.pdf");
  Server server(dir.path());
  Client c(server.port());
  for (const std::string target :
       {"/$/file/.hidden", "/$/file/.upload-0123456789abcdef0123456789abcdef.part", "/$/file/sub/x.pdf",
        "/$/file/sub%2Fx.pdf", "/$/file/..%2FDB%2FBZ.DB", "/$/file/../DB/BZ.DB", "/$/file/%2E%2E/DB/BZ.DB",
        "/$/file/db-link.pdf", "/$/file/", "/$/file/sub", "/$/file/nothing.pdf", "/$/file/a%00.pdf"}) {
    auto r = c.Get(target);
    EXPECT_EQ(r.result_int(), 404) << target;
    // Every SQLite database file begins with "SQLite format", so this catches the database leaking
    // through any of these names.
    EXPECT_EQ(r.body().find("SQLite format"), std::string::npos) << target;
    EXPECT_EQ(r.body().find("partial"), std::string::npos) << target;
  }
  auto missing = c.Get("/$/file/%E7%BC%BA.pdf");
  // The 404 body names the missing file decoded from the URL.
  EXPECT_NE(missing.body().find("文件不存在：缺.pdf"), std::string::npos) << missing.body();
  EXPECT_EQ(c.Request(bhttp::verb::post, kPdfUrl, "x").result_int(), 405);
}

TEST_F(Files, LoginSettingFromTheCommandLineOrPortIni) {
  struct Case {
    std::vector<std::string> args;
    std::string ini;
    bool need_login;
  } cases[] = {
      {{}, "", false},
      {{"--files-need-login"}, "", true},
      {{}, "[FILES]\nNeedLogin=1\n", true},
      {{}, "[FILES]\nNeedLogin=off\n", false},
      {{"--files-need-login=false"}, "[FILES]\nNeedLogin=1\n", false},
  };
  // Each case starts the copy of the program placed in the working folder, where port.ini is
  // written.
  const fs::path program = dir.path() / "norvaly";
  fs::copy_file(NORVALY_BINARY, program);
  for (const auto& k : cases) {
    // The previous case's port.ini is removed, so a case with an empty ini runs with no such file.
    fs::remove(dir.path() / "port.ini");
    if (!k.ini.empty()) Put(dir.path() / "port.ini", k.ini);
    // The last case gives --files-need-login=false on the command line, and it must win over
    // NeedLogin=1 in port.ini.
    Server server(dir.path(), k.args, 0, 0, program.string());
    Client visitor(server.port());
    visitor.Open();
    // The visitor has opened the start page but never logged in; 403 with "请先登录" is expected only
    // where login is required.
    const auto anonymous = visitor.Get("/$/file/notes.docx");
    EXPECT_EQ(anonymous.result_int(), k.need_login ? 403 : 200) << k.ini;
    if (k.need_login) {
      EXPECT_NE(anonymous.body().find("请先登录"), std::string::npos);
    }
    Client editor = Editor(server.port());
    // The editor gets the file in every case, whatever the setting.
    EXPECT_EQ(editor.Get("/$/file/notes.docx").body(), "docx bytes") << k.ini;
  }
}

}  // namespace
