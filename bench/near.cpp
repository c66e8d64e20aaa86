// Near matches against the exact search of the same keywords, over one
// snapshot of a generated table, in the same run: 1,000 keywords typed the
// way staff type them (numbers without signs, full-width, other signs;
// name words in another order; both; nothing near), each searched both
// ways. Rounds alternate the two, so that noise falls on both. Also the
// cost of making the folded forms, against reading the snapshot itself.
//
// Prints one line of name=value figures per keyword kind and one "all".
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/connection.h"
#include "data/query.h"
#include "pages/near_matches.h"
#include "pages/near_route.h"
#include "pages/search.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "GB/T 12345.1-2020" -> "GB/T 12345": the number as people say it.
std::string Spoken(const std::string& number) {
  const auto space = number.find(' ');
  const auto end = number.find_first_of(".-", space == std::string::npos ? 0 : space);
  return number.substr(0, end);
}

// ASCII as the full-width forms a Chinese input method types.
std::string FullWidth(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    const unsigned code = c == ' ' ? 0x3000 : (c > 0x20 && c < 0x7f ? 0xff01 + (c - 0x21) : c);
    if (code < 0x80) {
      out += static_cast<char>(code);
      continue;
    }
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
  return out;
}

// "电线电缆 第3部分：拉伸性能的试验方法" -> "拉伸性能　电线电缆": two words, the other way round.
std::string TwoWords(const std::string& name) {
  const std::string product = name.substr(0, name.find(' '));
  std::size_t from = name.rfind("：");
  from = from == std::string::npos ? name.find(' ') + 1 : from + std::string("：").size();
  const std::string aspect = name.substr(from, name.find("的", from) - from);
  return aspect + "\u3000" + product;
}

struct Keyword {
  std::string kind, number, name;
};

std::vector<Keyword> MakeKeywords(const StandardsSnapshot& snapshot, std::size_t count) {
  std::vector<Keyword> keywords;
  const auto& rows = snapshot.rows();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = rows[(i * 7919) % rows.size()];
    std::string spoken = Spoken(row.number), joined, dashed;
    for (char c : spoken) {
      if (c != ' ' && c != '/') joined += c;
      dashed += c == '/' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    switch (i % 6) {
      case 0: keywords.push_back({"number-joined", joined, ""}); break;
      case 1: keywords.push_back({"number-fullwidth", FullWidth(spoken), ""}); break;
      case 2: keywords.push_back({"number-dashed", dashed, ""}); break;
      case 3: keywords.push_back({"name-words", "", TwoWords(row.name)}); break;
      case 4: keywords.push_back({"both", joined, row.name.substr(0, row.name.find(' '))}); break;
      default: keywords.push_back({"nothing-near", "ZZ/X " + std::to_string(i), "不存在"}); break;
    }
  }
  return keywords;
}

struct Figures {
  double exact_ms = 0, near_ms = 0;
  std::size_t keywords = 0, exact_found = 0, near_found = 0;
};

void Report(const std::string& kind, const std::vector<double>& exact, const std::vector<double>& near,
            const Figures& f) {
  const double e = Median(exact), n = Median(near);
  std::printf("kind=%s keywords=%zu exact_ms=%.3f near_ms=%.3f ratio=%.2f exact_found=%zu near_found=%zu\n",
              kind.c_str(), f.keywords, e, n, e > 0 ? n / e : 0.0, f.exact_found, f.near_found);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB [KEYWORDS [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  data::TFDConnection connection;
  connection.Params["Database"] = argv[1];
  data::RegisterConnection(&connection);

  auto start = Clock::now();
  const auto snapshot = CurrentSnapshot("SQLite", "bench");
  const double read_ms = MsSince(start);
  std::vector<double> fold_ms;
  for (int r = 0; r < 3; ++r) {
    start = Clock::now();
    NearIndex index(snapshot->rows());
    fold_ms.push_back(MsSince(start));
  }
  std::printf("kind=build rows=%zu snapshot_ms=%.1f folded_forms_ms=%.1f ratio=%.2f\n", snapshot->rows().size(),
              read_ms, Median(fold_ms), Median(fold_ms) / read_ms);
  snapshot->near_index();  // made once, as the first near search would

  const auto keywords = MakeKeywords(*snapshot, count);
  std::vector<std::string> kinds = {"all"};
  for (const auto& k : keywords)
    if (std::find(kinds.begin(), kinds.end(), k.kind) == kinds.end()) kinds.push_back(k.kind);
  // Matching alone, then each answer as the server makes it: the exact
  // search's grid script against the near route's JSON, snapshot look-up
  // and all.
  const std::size_t kEmptyScript = std::string("var mydata = [ ];").size() + GridScriptTail().size();
  for (const bool answered : {false, true})
  for (const auto& kind : kinds) {
    Figures f;
    std::vector<double> exact, near;
    for (int r = 0; r < rounds; ++r) {
      double e = 0, n = 0;
      for (const auto& k : keywords) {
        if (kind != "all" && k.kind != kind) continue;
        auto t = Clock::now();
        std::size_t exact_rows = 0, near_rows = 0;
        if (answered) {
          data::TFDQuery query("qry1");
          PrepareSearch(query, k.number, k.name);
          exact_rows = RunSearch(query, k.number, k.name)->size() > kEmptyScript;
        } else {
          exact_rows = snapshot->Matches(k.number, k.name).size();
        }
        e += MsSince(t);
        t = Clock::now();
        if (answered)
          near_rows = NearAnswer("SQLite", k.number, k.name).rfind("{\"count\":0,", 0) != 0;
        else
          near_rows = NearMatches(*snapshot, k.number, k.name, kNearRowsSent).count;
        n += MsSince(t);
        if (r == 0) f.keywords++, f.exact_found += exact_rows > 0, f.near_found += near_rows > 0;
      }
      exact.push_back(e);
      near.push_back(n);
    }
    Report((answered ? "answered-" : "") + kind, exact, near, f);
  }
  data::UnregisterConnection(&connection);
  return 0;
}
