#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pages/near_matches.h"
#include "pages/search.h"
#include "tests/support/db.h"

namespace {

TEST(NearFolding, FullWidthCaseAndSignsFoldAsTyped) {
  EXPECT_EQ(FoldNumber("ＧＢ／Ｔ　１０４０．２－2022"), "gbt104022022");
  EXPECT_EQ(FoldNumber("gb-t 1040_2/x.Y"), "gbt10402xy");
  EXPECT_EQ(FoldNumber(" /-._\t"), "");
  EXPECT_EQ(FoldText("ＡＢｃ　盐雾（中性）"), "abc 盐雾(中性)");
  EXPECT_EQ(NameWords("盐雾　试验  ＡＢ\t"), (std::vector<std::string>{"盐雾", "试验", "ab"}));
  EXPECT_TRUE(NameWords("　 \t").empty());
  // Ill-formed UTF-8 folds to something, and never throws or crashes.
  for (const std::string& bad : {std::string("\xff\xfe"), std::string("GB\xe7\x9b"), std::string("\xc0\xaf"),
                                 std::string("a\0b", 3)}) {
    EXPECT_NO_THROW(FoldText(bad));
    EXPECT_NO_THROW(NameWords(bad));
  }
}

// Rows as the table holds them, in this order.
const char kRows[] =
    "INSERT INTO BZ VALUES ('GB/T 1040.2-2022', '塑料 拉伸性能的测定 第2部分：模塑和挤塑塑料的试验条件', '', 'b.pdf'),"
    "('GB/T 10125-2021', '人造气氛腐蚀试验 盐雾试验', '', 'c.pdf'),"
    "('GB/T 1040.1-2018', '塑料 拉伸性能的测定 第1部分：总则', '', ''),"
    "('DB31/GB/T 1040-2019', '塑料管材 拉伸', '', NULL),"
    "('GB/T 1040-1992', '塑料拉伸性能试验方法', '', ''),"
    "('ＧＢ／Ｔ　２８２８-2012', '计数抽样检验程序', '', ''),"
    "(NULL, '中性盐雾试验方法', '', ''),"
    "('HJ_4', 'O''Brien 50% <b>x</b> a_b', '', ''),"
    "('JJG 5', NULL, '', '')";

class NearDb : public support::DbTest {
 protected:
  NearDb() : DbTest({.schema = std::string(support::kBzTable) + kRows}) {}

  std::vector<std::string> Near(const std::string& number, const std::string& name, std::size_t limit = 100) {
    const auto result = NearMatches(*CurrentSnapshot("SQLite", "qry1"), number, name, limit);
    std::vector<std::string> numbers;
    for (const auto* row : result.rows) numbers.push_back(row->number_null ? "<null>" : row->number);
    EXPECT_EQ(result.count, numbers.size());
    return numbers;
  }
};

TEST_F(NearDb, TypedKeywordsFindTheirRowsBestFirst) {
  const std::vector<std::string> gbt1040 = {"GB/T 1040-1992", "GB/T 1040.2-2022", "GB/T 1040.1-2018",
                                            "DB31/GB/T 1040-2019"};
  struct Case {
    std::string number, name;
    std::vector<std::string> expected;
  } cases[] = {
      // Starting with the keyword first, then shorter numbers, then the table's order.
      {"GBT1040", "", gbt1040},
      {"GB/T1040", "", gbt1040},
      {"ＧＢ／Ｔ　１０４０", "", gbt1040},
      {"gb-t 1040", "", gbt1040},
      {"Gb_T.1040", "", gbt1040},
      {"1040.2", "", {"GB/T 1040.2-2022", "DB31/GB/T 1040-2019"}},  // "...10402019" holds "10402"
      {"gbt2828", "", {"ＧＢ／Ｔ　２８２８-2012"}},  // the table's full-width forms fold too
      {"hj4", "", {"HJ_4"}},
      {"31", "", {"DB31/GB/T 1040-2019"}},  // shorter than one indexed piece
      // Names: every word, in any order, the full-width space too; a NULL number does not hide the row.
      {"", "盐雾 试验", {"GB/T 10125-2021", "<null>"}},
      {"", "试验　盐雾", {"GB/T 10125-2021", "<null>"}},
      {"", "盐雾试验", {"GB/T 10125-2021", "<null>"}},
      {"", "拉伸 塑料 第1部分", {"GB/T 1040.1-2018"}},
      {"", "ｏ'ｂｒｉｅｎ", {"HJ_4"}},
      {"", "\xe7\x9b 雾", {"GB/T 10125-2021", "<null>"}},  // a broken character is looked for as its bytes (盐 starts so)
      // Both keywords: near for both.
      {"gbt 10125", "盐雾", {"GB/T 10125-2021"}},
      {"GBT1040", "管材", {"DB31/GB/T 1040-2019"}},
      {"GBT10125", "拉伸", {}},
      // Nothing even when folded.
      {"ZZ9999", "", {}},
      {"", "不存在 的词", {}},
      // Hostile keywords are plain text: no wildcard, no quoting, no markup.
      {"%", "", {}},
      {"", "50%", {"HJ_4"}},
      {"", "a_b", {"HJ_4"}},
      {"", "_", {"HJ_4"}},
      {"", "'", {"HJ_4"}},
      {"'", "", {}},
      {"", "<b>x</b>", {"HJ_4"}},
      {"", "%", {"HJ_4"}},
      {"", "塑%", {}},
      // Keywords given that fold to nothing find nothing, and so do empty ones.
      {"/", "", {}},
      {"_", "盐雾", {}},
      {"", "　 ", {}},
      {"", "", {}},
      {"\xff\xfe", "", {}},
      {std::string("gbt\0" "1040", 8), "", {}},
      {"", std::string("塑料\0拉伸", 13), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Near(c.number, c.name), c.expected) << c.number << " / " << c.name;
}

TEST_F(NearDb, CountIsWholeRowsAreBounded) {
  const auto result = NearMatches(*CurrentSnapshot("SQLite", "qry1"), "gbt", "", 2);
  EXPECT_EQ(result.count, 6u);
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_EQ(result.rows[0]->number, "GB/T 1040-1992");
  EXPECT_EQ(result.rows[0]->file, "");
}

// Folded once per change of the data: every near search of one snapshot
// shares its forms, and a change makes new ones that see it.
TEST_F(NearDb, FoldedFormsAreMadeOncePerChangeOfTheData) {
  const auto before = CurrentSnapshot("SQLite", "qry1");
  const NearIndex* index = &before->near_index();
  EXPECT_EQ(Near("GBT 9999", ""), std::vector<std::string>{});
  EXPECT_EQ(&CurrentSnapshot("SQLite", "qry1")->near_index(), index);

  ExecConnected("INSERT INTO BZ VALUES ('GB/T 9999-2020', '新', '', '')");
  const auto after = CurrentSnapshot("SQLite", "qry1");
  EXPECT_NE(after, before);
  EXPECT_EQ(Near("GBT 9999", ""), std::vector<std::string>{"GB/T 9999-2020"});
  EXPECT_EQ(&before->near_index(), index);  // the old snapshot keeps its own
}

// Searches of many sessions meet the same fresh snapshot: one makes the
// folded forms, all use them.
TEST_F(NearDb, SearchesAtOnceShareOneFoldedForm) {
  ExecConnected("INSERT INTO BZ VALUES ('GB/T 7777-2020', '并发', '', '')");
  const auto snapshot = CurrentSnapshot("SQLite", "qry1");
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4);
  std::vector<const NearIndex*> indexes(4);
  for (std::size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&, i] {
      counts[i] = NearMatches(*snapshot, "gbt7777", "", 10).count;
      indexes[i] = &snapshot->near_index();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counts, std::vector<std::size_t>(4, 1));
  EXPECT_EQ(indexes, std::vector<const NearIndex*>(4, indexes[0]));
}

}  // namespace
