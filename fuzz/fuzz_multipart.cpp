// The multipart reader must not depend on how the network cut the body, and
// a file name it lets through must be safe to create inside the upload
// folder.
//
// Input: byte 0 sets the largest piece (1..256 bytes), byte 1 seeds the
// piece sizes, then a Content-Type value up to the first '\n', then the
// body. Without a usable boundary in that value the boundary is "b".
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/multipart.h"
#include "check.h"

namespace {

void CheckFileName(std::string_view disposition) {
  auto name = http::DispositionFileName(disposition);
  if (!name) return;
  Check(name->find_first_of("\\:") == std::string::npos, "path before the last \\ or : dropped");
  if (!http::SafeUploadName(*name)) return;
  Check(!name->empty() && *name != "." && *name != "..", "no empty, current or parent name");
  for (unsigned char c : *name) {
    Check(c != '/' && c != '\\', "no path separator");
    Check(c >= 0x20 && c != 0x7f, "no control character");
  }
}

struct Outcome {
  bool failed = false;
  bool complete = false;
  int headers_calls = 0;
  int end_calls = 0;
  bool data_before_headers = false;
  std::map<std::string, std::string> headers;
  std::string data;
  std::string error;  // for the report only: the wording may differ

  bool operator==(const Outcome& o) const {
    return failed == o.failed && complete == o.complete && headers_calls == o.headers_calls &&
           end_calls == o.end_calls && data_before_headers == o.data_before_headers && headers == o.headers &&
           data == o.data;
  }
};

// Feeds the body cut at the given sizes; one piece when max_piece is 0.
Outcome Read(const std::string& boundary, std::string_view body, std::size_t max_piece, unsigned seed) {
  Outcome out;
  http::MultipartReader::Callbacks callbacks;
  callbacks.on_headers = [&](const std::map<std::string, std::string>& headers) {
    ++out.headers_calls;
    out.headers = headers;
    for (const auto& [name, value] : headers) {
      for (char c : name) Check(c < 'A' || c > 'Z', "header names in lower case");
      if (name == "content-disposition") CheckFileName(value);
    }
  };
  callbacks.on_data = [&](const char* data, std::size_t size) {
    if (out.headers_calls == 0) out.data_before_headers = true;
    out.data.append(data, size);
  };
  callbacks.on_end = [&] { ++out.end_calls; };
  http::MultipartReader reader(boundary, callbacks);
  try {
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t n = body.size() - pos;
      if (max_piece > 0) {
        seed = seed * 1103515245u + 12345u;
        n = std::min(n, 1 + (seed >> 16) % max_piece);
      }
      reader.Feed(body.data() + pos, n);
      pos += n;
    }
    out.complete = reader.PartComplete();
    bool finish_threw = false;
    try {
      reader.Finish();
    } catch (const std::runtime_error&) {
      finish_threw = true;
    }
    Check(finish_threw != out.complete, "Finish refuses exactly an incomplete part");
  } catch (const std::runtime_error& e) {
    out.failed = true;
    out.error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t max_piece = 1 + data[0];
  const unsigned seed = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto nl = rest.find('\n');
  const std::string_view content_type = rest.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

  const auto boundary = http::MultipartBoundary(content_type);
  if (boundary) Check(!boundary->empty() && boundary->size() <= 70, "boundary of 1 to 70 characters");
  CheckFileName(content_type);

  const Outcome whole = Read(boundary.value_or("b"), body, 0, seed);
  const Outcome pieces = Read(boundary.value_or("b"), body, max_piece, seed);
  for (const Outcome* o : {&whole, &pieces}) {
    Check(o->headers_calls <= 1 && o->end_calls <= 1, "one part at most");
    Check(!o->data_before_headers, "content only after the part's headers");
    Check(o->end_calls == (o->complete ? 1 : 0), "the end reported once the part is complete");
    Check(o->data.size() <= body.size() && body.find(o->data) != std::string_view::npos,
          "content is a stretch of the body");
  }
  if (!(whole == pieces)) {
    for (const Outcome* o : {&whole, &pieces})
      std::fprintf(stderr, "%s: failed=%d (%s) complete=%d headers=%zu data=%zu bytes\n",
                   o == &whole ? "whole" : "pieces", o->failed, o->error.c_str(), o->complete, o->headers.size(),
                   o->data.size());
    Check(false, "the same outcome however the body is cut");
  }
  return 0;
}
