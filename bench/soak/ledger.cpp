/*
 * Holds the ledger writer the worker threads share, the line splitter verify uses, and the seeded
 * byte stream behind each upload and its check.
 */
#include "soak/ledger.h"

#include <algorithm>
#include <cstring>

#include "common/args.h"

namespace soak {

std::string RandomBytes(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  // Each step yields 8 bytes and the last copy is cut short, so a shorter size gives a prefix of a
  // longer one.
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

Ledger::Ledger(const std::string& path) : out_(path, std::ios::trunc) {
  if (!out_) bench::Fail("cannot write " + path);
}

void Ledger::Write(const std::vector<std::string>& fields) {
  std::string line;
  for (const auto& f : fields) {
    if (!line.empty()) line += '\t';
    // Tabs and line breaks become spaces, so each line keeps its field count.
    for (char c : f) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  std::lock_guard guard(mutex_);
  out_ << line << '\n';
}

void Ledger::Flush() {
  std::lock_guard guard(mutex_);
  out_.flush();
}

std::vector<std::string> SplitLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    // A line with n tabs gives n + 1 fields; an empty line gives one empty field.
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

}  // namespace soak
