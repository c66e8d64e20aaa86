/*
 * Tests the standards search. PrepareSearch writes a two-line statement into a TFDQuery from the
 * number keyword a and the name keyword b. RunSearch runs it and returns a shared pointer to a
 * one-line grid script that declares mydata and ends with GridScriptTail(). The SearchDb fixture
 * fills a temporary bz table and reads a script's rows back as JSON, so they can be compared with
 * what the prepared statement itself selects. Further tests check that equal searches share one
 * script until the table changes, and that engine errors surface as data::Error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <regex>

#include "data/connection.h"
#include "data/query.h"
#include "pages/search.h"
#include "tests/support/db.h"
#include "web/escape.h"

namespace {

// a and b are the two keywords; line2 is the expected second SQL line.
struct StatementCase {
  std::string a, b, line2;
};

// Only an empty keyword leaves its condition out: a lone blank still adds the number condition.
// Both keywords are bound as :a and :b, with a backslash as the LIKE escape.
TEST(SearchStatement, FilterLineForEachKeywordCombination) {
  const StatementCase cases[] = {
      {"", "", ""},
      {"GB", "", " where (标准号 Like :a ESCAPE '\\')"},
      // The name term alone keeps the blank that followed "and".
      {"", "钢", " where  (标准名称 Like :b ESCAPE '\\')"},
      {"GB", "钢", " where (标准号 Like :a ESCAPE '\\') and (标准名称 Like :b ESCAPE '\\')"},
      {" ", "", " where (标准号 Like :a ESCAPE '\\')"},
  };
  for (const auto& c : cases) {
    data::TFDQuery query("qry1");
    PrepareSearch(query, c.a, c.b);
    // The statement always has exactly two lines: the fixed select and the filter line, which is
    // empty when neither keyword is given.
    ASSERT_EQ(query.SQL.Count(), 2);
    EXPECT_EQ(query.SQL[0], "select * from bz");
    EXPECT_EQ(query.SQL[1], c.line2) << "a=" << c.a << " b=" << c.b;
  }
}

// SearchPattern wraps the keyword in % and puts a backslash before %, _ and the backslash itself,
// matching the ESCAPE clause, so "5%" matches only a literal percent sign. A quote is left alone
// because the pattern is bound, not spliced into the SQL.
TEST(SearchStatement, PatternEscapesWildcards) {
  EXPECT_EQ(SearchPattern("GB"), "%GB%");
  EXPECT_EQ(SearchPattern("5%"), "%5\\%%");
  EXPECT_EQ(SearchPattern("a_b"), "%a\\_b%");
  EXPECT_EQ(SearchPattern("c:\\x"), "%c:\\\\x%");
  EXPECT_EQ(SearchPattern("O'Brien"), "%O'Brien%");
}

// A temporary database behind the shared connection name.
class SearchDb : public support::DbTest {
 protected:
  // Builds the temporary file from support::kBzTable.
  SearchDb() : DbTest({.schema = support::kBzTable}) {}

  // Runs a search as a page does (prepare, run, close) and returns the text the shared pointer
  // holds.
  std::string Search(const std::string& a, const std::string& b) {
    data::TFDQuery query("qry1");
    PrepareSearch(query, a, b);
    auto script = RunSearch(query, a, b);
    query.Close();
    return *script;
  }
  // The row objects of a script, read back as the browser would.
  static nlohmann::json Rows(const std::string& script) {
    // The script must begin exactly with this head.
    const std::string head = "var mydata = [";
    EXPECT_EQ(script.rfind(head, 0), 0u);
    // For an empty result " ];" comes right after the head, so the body is empty and parses as [].
    auto end = script.find(" ];");
    std::string body = script.substr(head.size(), end - head.size());
    // Unquoted keys become quoted and the trailing comma goes, so JSON reads it.
    body = std::regex_replace(body, std::regex(R"(\{no:)"), "{\"no\":");
    body = std::regex_replace(body, std::regex(R"(\",标准号:)"), "\",\"标准号\":");
    body = std::regex_replace(body, std::regex(R"(\",标准名称:)"), "\",\"标准名称\":");
    body = std::regex_replace(body, std::regex(R"(\",文件名称:)"), "\",\"文件名称\":");
    // Every row object is followed by a comma, so the last one is removed before parsing.
    if (!body.empty() && body.back() == ',') body.pop_back();
    return nlohmann::json::parse("[" + body + "]");
  }
};

// With no rows the array is just "[ ]", followed by the fixed tail.
TEST_F(SearchDb, NoRowGivesEmptyArray) {
  const std::string script = Search("", "");
  EXPECT_EQ(script, "var mydata = [ ];" + std::string(GridScriptTail()));
}

// Rows are numbered from 1 in "no" as strings, NULL columns become empty strings, every row ends
// with a comma, and the script holds no newline. The two finds check pieces of the tail verbatim,
// including its {%htmlname%} marker.
TEST_F(SearchDb, RowsNumberedFromOneWithTrailingCommaAndFixedTail) {
  Exec("INSERT INTO BZ VALUES ('GB 1', '钢', '公用', 'a.pdf'), ('GB 2', NULL, '检测部', NULL)");
  const std::string script = Search("", "");
  EXPECT_EQ(script,
            "var mydata = [{no:\"1\",标准号:\"GB 1\",标准名称:\"钢\",文件名称:\"a.pdf\"},"
            "{no:\"2\",标准号:\"GB 2\",标准名称:\"\",文件名称:\"\"}, ];" +
                std::string(GridScriptTail()));
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_NE(script.find("    var w = $(\"#{%htmlname%}\").parent().width();        $(document).ready("),
            std::string::npos);
  EXPECT_NE(script.find("\t\tstyleUI: 'Bootstrap',                caption: \"Norvaly结果\"            });        });"),
            std::string::npos);
}

// Each case is checked twice: against the expected numbers, and against the rows the prepared
// statement selects. The in-memory match in RunSearch and the SQL LIKE therefore have to agree,
// including ASCII case folding ("B" finds O'Brien, a_b and axb), literal % and _, and a lone
// backslash matching nothing.
TEST_F(SearchDb, KeywordsMatchLiterallyAndAsTheStatementSelects) {
  Exec("INSERT INTO BZ VALUES ('GB/T 1', '含量 5% 的测定', '', ''), ('gb/t 2', '含量 5 的测定', '', ''),"
       "('JJG 3', 'O''Brien 法', '', ''), ('HJ_4', 'a_b', '', ''), ('HJ-5', 'axb', '', ''), (NULL, NULL, '', '')");
  struct Case {
    std::string a, b;
    std::vector<std::string> numbers;
  } cases[] = {
      {"GB/T", "", {"GB/T 1", "gb/t 2"}},  // letters without regard to case
      {"", "5%", {"GB/T 1"}},
      {"", "'", {"JJG 3"}},
      {"", "_", {"HJ_4"}},
      {"HJ", "a_", {"HJ_4"}},
      {"gb", "测定", {"GB/T 1", "gb/t 2"}},
      {"ZZZ", "", {}},
      {"", "  ", {}},
      {"/", "", {"GB/T 1", "gb/t 2"}},
      {"", "o'b", {"JJG 3"}},
      {"", "B", {"JJG 3", "HJ_4", "HJ-5"}},
      {"\\", "", {}},
  };
  for (const auto& c : cases) {
    auto rows = Rows(Search(c.a, c.b));
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // "no" counts from 1 in result order, whatever the matched rows are.
      EXPECT_EQ(rows[i]["no"], std::to_string(i + 1));
      numbers.push_back(rows[i]["标准号"]);
    }
    EXPECT_EQ(numbers, c.numbers) << "a=" << c.a << " b=" << c.b;
    // The rows matched in memory are the rows the statement selects.
    data::TFDQuery statement("qry1");
    PrepareSearch(statement, c.a, c.b);
    statement.Open();
    std::vector<std::string> selected;
    // The statement returns rows in table order, and the comparison requires RunSearch to keep
    // that order.
    for (; !statement.Eof(); statement.Next()) selected.push_back(statement.FieldByName("标准号").AsString());
    EXPECT_EQ(numbers, selected) << "a=" << c.a << " b=" << c.b;
  }
}

// The column scan looks at sixteen places at a time: keywords at every
// place of rows of many lengths, at their ends, and running from one row
// into the next (which must not match), found as the statement finds them.
TEST_F(SearchDb, ScansOfLongColumnsMatchAsTheStatementSelects) {
  // Builds 300 rows. Each number is x padding of i mod 37, y padding of i mod 5, then "Ab", i mod
  // 23 and "Q". For i = 40 that is 3 x's, no y, and "xxxAb17Q". Each name is 名, the same padding,
  // the number and 称.
  std::string values;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i % 23);
    const std::string pad = std::string(static_cast<std::size_t>(i % 37), 'x') + std::string(i % 5, 'y');
    values += (values.empty() ? "" : ",") + ("('" + pad + "Ab" + n + "Q', '名" + pad + n + "称', '', '')");
  }
  Exec("INSERT INTO BZ VALUES " + values);
  auto statement_numbers = [](const std::string& a, const std::string& b) {
    data::TFDQuery statement("qry1");
    PrepareSearch(statement, a, b);
    statement.Open();
    std::vector<std::string> selected;
    for (; !statement.Eof(); statement.Next()) selected.push_back(statement.FieldByName("标准号").AsString());
    return selected;
  };
  // "Qx", "qxx" and "称名" would only match across the end of one row and the start of the next, so
  // they must find nothing. Keywords of mixed case test ASCII case folding at every offset of the
  // scan.
  const std::vector<std::pair<std::string, std::string>> keywords = {
      {"ab1", ""}, {"AB12Q", ""}, {"q", ""}, {"yab", ""}, {"Qx", ""}, {"qxx", ""}, {"b7q", ""},
      {"yab2q", ""}, {"xxab", ""}, {"b22", ""}, {"xab13", ""},
      {std::string(30, 'x') + "yy", ""}, {"x", "称"}, {"", "0称"}, {"", "称名"}, {"ab2", "y2"}, {"zzz", ""},
  };
  for (const auto& [a, b] : keywords) {
    std::vector<std::string> found;
    for (const auto& row : Rows(Search(a, b))) found.push_back(row["标准号"]);
    EXPECT_EQ(found, statement_numbers(a, b)) << "a=" << a << " b=" << b;
  }
  // Every number ends in Q, so a case-insensitive "q" keeps all 300 rows.
  EXPECT_EQ(Rows(Search("q", "")).size(), 300u);
  EXPECT_TRUE(Rows(Search("Qx", "")).empty());
}

TEST_F(SearchDb, HostileValuesReachTheGridUnchanged) {
  // Values with quotes, backslashes, control characters, script-closing text, marker-like text and
  // an HTML comment opener.
  const std::vector<std::string> values = {
      "say \"hi\"", "back\\slash", "line\nbreak\r\ttab", "</script><script>alert(1)</script>",
      "{%htmlname%}", "{%HTMLNAME%} and %}{%", "\xe2\x80\xa8sep", "<!-- x",
  };
  for (const auto& v : values) {
    // Inserted through sqlite3 with bound parameters, so each value reaches the file byte for byte
    // rather than as SQL text.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO BZ VALUES (?, ?, '', ?)", -1, &stmt, nullptr);
    for (int i = 1; i <= 3; ++i) sqlite3_bind_text(stmt, i, v.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  const std::string script = Search("", "");
  // One line, nothing that ends the script element, no marker but ours.
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.find("</"), std::string::npos);
  // Only htmlname is replaced, as the page would do; any {% still left would have come from a
  // value.
  const std::string rendered = web::ReplaceMarkers(script, [](std::string_view name) -> std::optional<std::string> {
    if (name == "htmlname") return "BZTABLE";
    return std::nullopt;
  });
  EXPECT_EQ(rendered.find("{%"), std::string::npos);
  // Reading the rows back as JSON gives every value unchanged, so the script's escaping is one
  // that JSON reads.
  auto rows = Rows(rendered);
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(rows[i]["标准号"], values[i]);
    EXPECT_EQ(rows[i]["标准名称"], values[i]);
    EXPECT_EQ(rows[i]["文件名称"], values[i]);
  }
}

// The unfiltered list is built once: a second search returns the same pointer. After an insert
// through the test's connection, the next search shows the new row.
TEST_F(SearchDb, FullListIsSharedUntilTheTableChanges) {
  Exec("INSERT INTO BZ VALUES ('GB 1', '钢', '', '')");
  data::TFDQuery query("qry1");
  PrepareSearch(query, "", "");
  auto first = RunSearch(query, "", "");
  query.Close();
  PrepareSearch(query, "", "");
  auto second = RunSearch(query, "", "");
  query.Close();
  EXPECT_EQ(first.get(), second.get());

  Exec("INSERT INTO BZ VALUES ('GB 2', '铁', '', '')");  // our own connection
  PrepareSearch(query, "", "");
  auto third = RunSearch(query, "", "");
  query.Close();
  EXPECT_NE(third->find("GB 2"), std::string::npos);
}

// Equal keyword pairs share one script object and different pairs do not. An update to bz makes
// the next equal search build a new script that holds the new name.
TEST_F(SearchDb, PagesSearchingAlikeShareOneResult) {
  Exec("INSERT INTO BZ VALUES ('GB 1', '钢', '', ''), ('GB 2', '铁', '', '')");
  auto search = [&](const std::string& a, const std::string& b) {
    data::TFDQuery query("qry1");
    PrepareSearch(query, a, b);
    auto script = RunSearch(query, a, b);
    query.Close();
    return script;
  };
  auto first = search("GB", "钢");
  auto second = search("GB", "钢");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(search("GB", "铁").get(), first.get());
  Exec("UPDATE BZ SET 标准名称 = '钢板' WHERE 标准号 = 'GB 2'");
  auto after = search("GB", "钢");
  EXPECT_NE(after.get(), first.get());
  EXPECT_NE(after->find("钢板"), std::string::npos);
}

// A missing table surfaces the engine's own message as the data::Error text. A table without 标准名称
// fails with the query name and the missing field.
TEST_F(SearchDb, EngineErrorsCarryTheEngineText) {
  Exec("DROP TABLE BZ");
  data::TFDQuery query("qry1");
  PrepareSearch(query, "", "");
  try {
    RunSearch(query, "", "");
    FAIL() << "search on a missing table succeeded";
  } catch (const data::Error& e) {
    EXPECT_STREQ(e.what(), "no such table: bz");
  }
  // The rebuilt table has 标准号 but no 标准名称, so a name keyword needs a field the rows lack.
  Exec("CREATE TABLE BZ (标准号 TEXT, 其他 TEXT)");
  PrepareSearch(query, "", "");
  Exec("INSERT INTO BZ VALUES ('x', 'y')");
  try {
    RunSearch(query, "", "x");
    FAIL() << "missing column went unnoticed";
  } catch (const data::Error& e) {
    EXPECT_STREQ(e.what(), "qry1: Field '标准名称' not found");
  }
}

}  // namespace
