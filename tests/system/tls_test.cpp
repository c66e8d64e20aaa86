// The listener over HTTPS: answers, the Secure cookie, files through TLS,
// the plain port's redirect, and the start refused for a bad certificate.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "tests/support/server.h"

namespace {

using namespace support;
namespace ssl = net::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Answer = bhttp::response<bhttp::string_body>;

// Static files such as wwwroot are read from beside the built binary, so tests compare served
// bytes against the very files the server sends.
const fs::path kProgramDir = fs::path(NORVALY_BINARY).parent_path();

// A self-signed certificate for localhost and 127.0.0.1, made as the README says.
void MakeCertificate(const fs::path& dir, const std::string& name) {
  // The key is an unencrypted P-256 key valid for two days. The subject alternative names cover
  // both the name and the loopback address, so host name checks pass either way. Paths are
  // single-quoted so spaces survive the shell, and stderr is discarded, so a failure shows only
  // the command.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                              "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                              (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".crt")).string() +
                              "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The argument pairs the server takes for HTTPS, pointing at the files MakeCertificate writes
// under `name`.
std::vector<std::string> TlsArgs(const fs::path& dir, const std::string& name = "server") {
  return {"--tls-cert", (dir / (name + ".crt")).string(), "--tls-key", (dir / (name + ".key")).string()};
}

// One HTTPS client connection that trusts the test's certificate.
class TlsClient {
 public:
  // Connects and handshakes in the constructor. A handshake failure is kept in error_ instead of
  // being thrown, so a test can expect a refused handshake. A max_version of 0 leaves the
  // library's limit alone; any other value caps the highest version offered.
  explicit TlsClient(unsigned short port, const fs::path& ca, int max_version = 0)
      : context_(Context(ca, max_version)), stream_(io_, context_) {
    // Both the name check and SNI must be set before the handshake, and both use localhost to
    // match the certificate's subject.
    stream_.set_verify_callback(ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    // One ten-second limit on the TCP layer covers connect, handshake and later reads, so a stuck
    // server fails the test instead of hanging it.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(stream_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream_.handshake(ssl::stream_base::client, error_);
  }
  const beast::error_code& error() const { return error_; }

  // Sends one HTTP/1.1 request and reads one answer on the same connection, so repeated calls test
  // keep-alive. buffer_ is shared across calls and keeps any bytes read past one answer for the
  // next.
  Answer Ask(bhttp::verb method, const std::string& target, const std::string& cookie = "") {
    bhttp::request<bhttp::string_body> request{method, target, 11};
    request.set(bhttp::field::host, "localhost");
    request.set(bhttp::field::user_agent, "norvaly-tls-test");
    if (!cookie.empty()) request.set(bhttp::field::cookie, cookie);
    bhttp::write(stream_, request);
    Answer answer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the parser's body limit so large static files fit.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer states Content-Length but has no body; skip keeps the parser from waiting for
    // one.
    if (method == bhttp::verb::head) parser.skip(true);
    bhttp::read(stream_, buffer_, parser);
    return parser.release();
  }

 private:
  // Settings reach a connection only when it is made from the context.
  static ssl::context Context(const fs::path& ca, int max_version) {
    // Built in a static function so the context is complete before stream_ is made from it.
    ssl::context context{ssl::context::tls_client};
    context.load_verify_file(ca.string());
    context.set_verify_mode(ssl::verify_peer);
    if (max_version) SSL_CTX_set_max_proto_version(context.native_handle(), max_version);
    return context;
  }

  // Declaration order matters: io_ and context_ must be constructed before stream_, which the
  // constructor builds from both.
  net::io_context io_;
  ssl::context context_;
  TlsStream stream_;
  beast::flat_buffer buffer_;
  beast::error_code error_;
};

// A plain GET with a chosen Host header. A refused or closed connection throws
// boost::system::system_error, which tests use to see that a port is shut or silent.
Answer PlainGet(unsigned short port, const std::string& target, const std::string& host) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
  request.set(bhttp::field::host, host);
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  Answer answer;
  bhttp::read(stream, buffer, answer);
  return answer;
}

// Writes the bytes exactly, truncating any earlier content.
void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Binding port 0 makes the system pick a free port, which is released when the acceptor closes. It
// is then only likely, not certain, to be free when the server binds it.
unsigned short FreePort() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(Https, PagesFilesAndTheSecureCookie) {
  Workdir dir;
  dir.MakeDb(kSchema);
  MakeCertificate(dir.path(), "server");
  Server server(dir.path(), TlsArgs(dir.path()));
  // A port of 0 means the server did not start; its output is shown to explain why.
  ASSERT_NE(server.port(), 0) << server.output();
  EXPECT_NE(server.output().find("HTTPS server listening on port"), std::string::npos) << server.output();
  EXPECT_TRUE(server.WaitFor("https://localhost:" + std::to_string(server.port()) + "/")) << server.output();

  TlsClient client(server.port(), dir.path() / "server.crt");
  ASSERT_FALSE(client.error()) << client.error().message();
  const auto page = client.Ask(bhttp::verb::get, "/");
  EXPECT_EQ(page.result_int(), 200);
  // A session cookie set over HTTPS must carry both Secure and HttpOnly.
  const std::string cookie(page[bhttp::field::set_cookie]);
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;

  // Larger than one piece of the file writer, on the same connection, then
  // its HEAD: the connection stays in step.
  const std::string chart = ReadFile(kProgramDir / "wwwroot" / "iwbs" / "chart.umd.min.js");
  // Below 128 KiB the file would not span several write pieces, and the check would prove nothing.
  ASSERT_GT(chart.size(), 128u * 1024);
  const auto file = client.Ask(bhttp::verb::get, "/iwbs/chart.umd.min.js");
  EXPECT_EQ(file.result_int(), 200);
  EXPECT_TRUE(file.body() == chart) << file.body().size() << " bytes";
  // Content-Length matches the file size, and the next GET still returns the file whole, which
  // shows nothing was left over from the HEAD on that connection.
  const auto head = client.Ask(bhttp::verb::head, "/iwbs/iwbs.js");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(ReadFile(kProgramDir / "wwwroot/iwbs/iwbs.js").size()));
  EXPECT_EQ(client.Ask(bhttp::verb::get, "/iwbs/iwbs.js").body(), ReadFile(kProgramDir / "wwwroot/iwbs/iwbs.js"));

  // Below TLS 1.2 there is no handshake; plain HTTP on this port gets no answer.
  TlsClient old(server.port(), dir.path() / "server.crt", TLS1_1_VERSION);
  EXPECT_TRUE(old.error());
  EXPECT_THROW(PlainGet(server.port(), "/", "localhost"), boost::system::system_error);
  // After the failed attempts, the listener still completes a fresh TLS connection.
  EXPECT_EQ(TlsClient(server.port(), dir.path() / "server.crt").Ask(bhttp::verb::get, "/").result_int(), 200);
}

TEST(Https, PlainPortRedirectsOnlyWhenAskedTo) {
  Workdir dir;
  dir.MakeDb(kSchema);
  MakeCertificate(dir.path(), "server");
  // The plain port is picked before start so the expected Location can be built; WaitFor on the
  // log line makes sure it is listening before requests are sent.
  const unsigned short plain = FreePort();
  auto args = TlsArgs(dir.path());
  args.insert(args.end(), {"--http-redirect-port", std::to_string(plain)});
  Server server(dir.path(), args);
  ASSERT_NE(server.port(), 0) << server.output();
  ASSERT_TRUE(server.WaitFor("HTTP port " + std::to_string(plain) + " redirects")) << server.output();

  const std::string tls_port = std::to_string(server.port());
  // A 308 replaces the Host's port with the TLS port and keeps the path, query and IPv6 brackets.
  // A Host with a slash, a non-numeric port or no value at all gets 400 and no Location.
  struct Case {
    std::string host, target;
    int status;
    std::string location;
  } cases[] = {
      {"lab-server:" + std::to_string(plain), "/$/file/a.pdf?x=1", 308,
       "https://lab-server:" + tls_port + "/$/file/a.pdf?x=1"},
      {"192.168.1.20", "/", 308, "https://192.168.1.20:" + tls_port + "/"},
      {"[fe80::1]:80", "/q", 308, "https://[fe80::1]:" + tls_port + "/q"},
      {"evil.example/phish", "/", 400, ""},
      {"a:b", "/", 400, ""},
      {"", "/", 400, ""},
  };
  for (const auto& k : cases) {
    const auto answer = PlainGet(plain, k.target, k.host);
    EXPECT_EQ(answer.result_int(), k.status) << k.host;
    EXPECT_EQ(answer[bhttp::field::location], k.location) << k.host;
    // No answer from the plain port sets a session cookie.
    EXPECT_TRUE(answer[bhttp::field::set_cookie].empty()) << k.host;
  }
  // Stopping first frees the same plain port, so the later refused connection shows that nothing
  // listens on it.
  server.Stop();

  // Without the setting no plain port is opened at all.
  Server only_tls(dir.path(), TlsArgs(dir.path()));
  ASSERT_NE(only_tls.port(), 0) << only_tls.output();
  EXPECT_EQ(only_tls.output().find("redirects"), std::string::npos);
  EXPECT_THROW(PlainGet(plain, "/", "localhost"), boost::system::system_error);
}

// In each case the server never gets a port, exits non-zero and prints the expected reason. The
// cases cover an unreadable certificate, a non-PEM file, the certificate given as its own key,
// another certificate's key, a certificate without a key, and a redirect port without TLS.
TEST(Https, StartRefusedForABadCertificateOrKey) {
  Workdir dir;
  dir.MakeDb(kSchema);
  MakeCertificate(dir.path(), "server");
  MakeCertificate(dir.path(), "other");
  Put(dir.path() / "garbage.crt", "not a certificate\n");
  const std::string crt = (dir.path() / "server.crt").string(), key = (dir.path() / "server.key").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--tls-cert", (dir.path() / "missing.crt").string(), "--tls-key", key}, "cannot be read"},
      {{"--tls-cert", (dir.path() / "garbage.crt").string(), "--tls-key", key}, "not a usable PEM certificate"},
      {{"--tls-cert", crt, "--tls-key", crt}, "not a usable PEM key"},
      {{"--tls-cert", crt, "--tls-key", (dir.path() / "other.key").string()}, "does not belong to the certificate"},
      {{"--tls-cert", crt}, "needs both a certificate and its key"},
      {{"--http-redirect-port", "8080"}, "needs HTTPS to be set up"},
  };
  for (const auto& k : cases) {
    Server server(dir.path(), k.args);
    EXPECT_EQ(server.port(), 0) << server.output();
    EXPECT_NE(server.Wait(), 0) << server.output();
    EXPECT_NE(server.output().find(k.message), std::string::npos) << server.output();
  }
}

// port.ini names the files relative to the program's folder; the command line wins.
TEST(Https, SettingsFromPortIni) {
  // The binary is copied into the work folder so that port.ini's relative names resolve against
  // that folder.
  Workdir dir;
  dir.MakeDb(kSchema);
  MakeCertificate(dir.path(), "server");
  const fs::path program = dir.path() / "norvaly";
  fs::copy_file(NORVALY_BINARY, program);
  Put(dir.path() / "port.ini", "[TLS]\nCert=server.crt\nKey=server.key\n");
  {
    Server server(dir.path(), {}, 0, 0, program.string());
    ASSERT_NE(server.port(), 0) << server.output();
    TlsClient client(server.port(), dir.path() / "server.crt");
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_EQ(client.Ask(bhttp::verb::get, "/").result_int(), 200);
  }
  // The key named in port.ini does not exist, yet the server starts because the command-line files
  // take its place.
  Put(dir.path() / "port.ini", "[TLS]\nCert=server.crt\nKey=missing.key\n");
  Server overridden(dir.path(), TlsArgs(dir.path()), 0, 0, program.string());
  ASSERT_NE(overridden.port(), 0) << overridden.output();
  // 70000 is above the highest TCP port, 65535; the start is refused, and the message names the
  // setting as written.
  Put(dir.path() / "port.ini", "[TLS]\nCert=server.crt\nKey=server.key\nRedirectPort=70000\n");
  Server bad_port(dir.path(), {}, 0, 0, program.string());
  EXPECT_EQ(bad_port.port(), 0);
  EXPECT_NE(bad_port.Wait(), 0);
  EXPECT_NE(bad_port.output().find("RedirectPort=70000"), std::string::npos) << bad_port.output();
}

}  // namespace
