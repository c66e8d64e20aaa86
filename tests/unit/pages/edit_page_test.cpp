// The edit page's handlers, bound inputs and grid on a page object.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "pages/Edit.h"
#include "tests/support/page.h"

namespace {

class EditPage : public support::PageTest {
 protected:
  // Inserts n records numbered GB 0 to GB n-1, named 名称i, in the given department, with file
  // fi.pdf. For example, Rows(2) adds GB 0 and GB 1.
  void Rows(int n, const std::string& department = "检测部") {
    std::string sql;
    for (int i = 0; i < n; ++i)
      sql += "INSERT INTO BZ VALUES ('GB " + std::to_string(i) + "', '名称" + std::to_string(i) + "', '" + department +
             "', 'f" + std::to_string(i) + ".pdf');";
    Exec(sql);
  }
  // The enabled setting of the nine buttons, in display order.
  static std::string Buttons(TEditForm* p) {
    std::string out;
    // The tests read the result as follows: "111111100" while browsing (all but save and cancel),
    // "000011011" while editing, and "111111101" while browsing with changes still pending.
    for (auto* b : {p->btnFirst, p->btnPrior, p->btnNext, p->btnLast, p->IWBSButton1, p->IWBSButton2, p->btnEdit,
                    p->btnPost, p->btnCancel})
      out += b->Enabled() ? '1' : '0';
    return out;
  }
  static nlohmann::json Reply(TEditForm* page) {
    nlohmann::json ops = nlohmann::json::array();
    // PrepareRender runs before CollectChanges so the collected ops reflect the page's current
    // state. Tests call this after a click to get the reply the browser would receive.
    page->PrepareRender();
    page->CollectChanges(ops);
    return ops;
  }
  static std::string GridHtml(TEditForm* page) {
    std::string html;
    page->TIWDBAdvWebGrid1->Render(html);
    return html;
  }
  static std::vector<std::string> PagerLinks(TEditForm* page) {
    std::vector<std::string> links;
    const std::string html = GridHtml(page);
    // The second group captures the visible text of each pager link; the first group is its submit
    // action.
    std::regex link("data-iw-submit=\"(\\w+)\">([^<]*)</a>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it)
      links.push_back((*it)[2]);
    return links;
  }
  static int GridRows(TEditForm* page) {
    const std::string html = GridHtml(page);
    int n = 0;
    // Each data row of the grid begins with a tr of class iw-band, so counting those openings
    // counts the rows shown.
    for (auto at = html.find("<tr class=\"iw-band"); at != std::string::npos; at = html.find("<tr class=\"iw-band", at + 1)) ++n;
    return n;
  }
};

TEST_F(EditPage, OpensShowingTheFirstRecordReadOnly) {
  // This name holds markup and quotes, and the file name is NULL. The edit must show the raw text,
  // the NULL must show as empty, and the grid must escape the markup.
  Exec("INSERT INTO BZ VALUES ('GB 1', '钢 <b>\"x\"</b>', '其他', NULL);");
  Rows(2);
  TEditForm* page = Open<TEditForm>();
  EXPECT_EQ(page->ADOTable1->State(), data::dsBrowse);
  EXPECT_EQ(Buttons(page), "111111100");
  EXPECT_EQ(page->IWDBEdit1->Text(), "GB 1");
  EXPECT_EQ(page->IWDBEdit2->Text(), "钢 <b>\"x\"</b>");
  EXPECT_EQ(page->IWDBEdit3->Text(), "");
  EXPECT_TRUE(page->IWDBEdit1->ReadOnly());
  EXPECT_FALSE(page->IWDBComboBox1->Enabled());
  // A value outside the items shows the first item.
  EXPECT_EQ(page->IWDBComboBox1->Text(), "公用");
  const std::string grid = GridHtml(page);
  EXPECT_NE(grid.find("钢 &lt;b&gt;&quot;x&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(grid.find("<b>"), std::string::npos);
  // Opening the page registers the file-input stylesheet and script with the layout manager, in
  // that order.
  EXPECT_EQ(page->LayoutMgr()->LinkFiles(), (std::vector<std::string>{"iwbs/fileinput.min.css", "iwbs/fileinput.min.js"}));
}

TEST_F(EditPage, BoundValuesWriteOnlyWhenChangedAndOnlyWhileEditing) {
  Exec("INSERT INTO BZ VALUES ('GB 1', '钢', '其他', 'a.pdf');");
  TEditForm* page = Open<TEditForm>();
  // Unchanged values while browsing are fine; a changed one fails the click.
  page->IWDBEdit1->ApplyBrowserValue("GB 1");
  page->IWDBComboBox1->ApplyBrowserValue("公用");
  EXPECT_NO_THROW(page->SubmitValues());
  page->IWDBEdit2->ApplyBrowserValue("铁");
  try {
    page->SubmitValues();
    FAIL() << "a changed value was taken while browsing";
  } catch (const std::exception& e) {
    // rfind at position 0 checks that the message starts with this text, whatever follows.
    EXPECT_EQ(std::string(e.what()).rfind("Dataset not in edit or insert mode", 0), 0u) << e.what();
  }

  page->btnEditAsyncClick(page->btnEdit, {});
  // Edit disables navigation and edit itself, and enables add, delete, save and cancel.
  EXPECT_EQ(Buttons(page), "000011011");
  auto ops = Reply(page);
  // The reply must make the bound edit writable in the browser. This is why the tests collect a
  // reply before applying typed values.
  EXPECT_NE(ops.dump().find(R"({"id":"IWDBEDIT2","op":"readonly","v":false})"), std::string::npos) << ops.dump();
  page->IWDBEdit2->ApplyBrowserValue("铁 'q'");
  page->IWDBComboBox1->ApplyBrowserValue("公用");  // shown, not chosen: stays as stored
  page->SubmitValues();
  page->btnPostAsyncClick(page->btnPost, {});
  EXPECT_EQ(page->ADOTable1->State(), data::dsBrowse);
  // The stored 其他 survives because the combo showed 公用 only as a fallback. The name with quotes is
  // written exactly as typed.
  EXPECT_EQ(Query("SELECT 标准名称 || '|' || 使用部门 FROM BZ"), "铁 'q'|其他");

  // Choosing an item writes it.
  page->btnEditAsyncClick(page->btnEdit, {});
  Reply(page);
  page->IWDBComboBox1->ApplyBrowserValue("鉴定部");
  page->SubmitValues();
  page->btnPostAsyncClick(page->btnPost, {});
  EXPECT_EQ(Query("SELECT 使用部门 FROM BZ"), "鉴定部");
}

TEST_F(EditPage, DeleteOnAnEmptyTableFailsAndChangesNothing) {
  TEditForm* page = Open<TEditForm>();
  try {
    page->IWBSButton2AsyncClick(page->IWBSButton2, {});
    FAIL() << "delete on an empty table succeeded";
  } catch (const std::exception& e) {
    // The exception names the dataset, and the buttons stay as they were after opening.
    EXPECT_STREQ(e.what(), "ADOTable1: Cannot perform this operation on an empty dataset");
  }
  EXPECT_EQ(Buttons(page), "111111100");
}

TEST_F(EditPage, EditOnAnEmptyTableStartsANewRecordCancelDropsWithoutATrace) {
  TEditForm* page = Open<TEditForm>();
  page->btnEditAsyncClick(page->btnEdit, {});
  // On an empty table Edit inserts rather than edits, so cancel leaves neither a database row nor
  // a dataset record.
  EXPECT_EQ(page->ADOTable1->State(), data::dsInsert);
  page->btnCancelAsyncClick(page->btnCancel, {});
  EXPECT_EQ(Query("SELECT count(*) FROM BZ"), "0");
  EXPECT_EQ(page->ADOTable1->RecordCount(), 0);
}

TEST_F(EditPage, AddWritesABlankRecordAtOnceAndDeleteWhileEditingRemovesIt) {
  TEditForm* page = Open<TEditForm>();
  // Add leaves the blank record being edited.
  page->IWBSButton1AsyncClick(page->IWBSButton1, {});
  // coalesce shows the blank record's NULL 标准号 as the text NULL. This proves the row reached the
  // database before any save.
  EXPECT_EQ(Query("SELECT count(*) || '|' || coalesce(标准号, 'NULL') FROM BZ"), "1|NULL");
  EXPECT_EQ(page->ADOTable1->State(), data::dsEdit);
  Reply(page);
  page->IWDBEdit1->ApplyBrowserValue("GB 9");
  page->SubmitValues();
  // Add again while editing: the typed record is kept, another blank follows.
  page->IWBSButton1AsyncClick(page->IWBSButton1, {});
  EXPECT_EQ(Query("SELECT group_concat(coalesce(标准号, 'NULL'), ',') FROM BZ"), "GB 9,NULL");
  // Delete while editing removes the blank record from both the database and the dataset, and
  // returns to browsing.
  page->IWBSButton2AsyncClick(page->IWBSButton2, {});
  EXPECT_EQ(Query("SELECT group_concat(coalesce(标准号, 'NULL'), ',') FROM BZ"), "GB 9");
  EXPECT_EQ(page->ADOTable1->State(), data::dsBrowse);
  // Save and cancel do nothing while browsing.
  page->btnPostAsyncClick(page->btnPost, {});
  page->btnCancelAsyncClick(page->btnCancel, {});
  EXPECT_EQ(page->ADOTable1->State(), data::dsBrowse);
}

TEST_F(EditPage, HomeClosesTheTableAndItsPendingChangesGoNowhere) {
  Exec("INSERT INTO BZ (标准号) VALUES ('GB 9');");
  TEditForm* page = Open<TEditForm>();
  page->btnEditAsyncClick(page->btnEdit, {});
  Reply(page);
  page->IWDBEdit1->ApplyBrowserValue("lost");
  page->SubmitValues();
  // The home link closes the table, so the edited value never reaches the database. Destroying the
  // released form afterwards must not write it either.
  page->IWLink1AsyncClick(page->IWLink1, {});
  EXPECT_EQ(page->ADOTable1->State(), data::dsInactive);
  EXPECT_EQ(Buttons(page), "111111100");
  session_->DestroyReleasedForms();
  EXPECT_EQ(Query("SELECT group_concat(标准号) FROM BZ"), "GB 9");
}

TEST_F(EditPage, GridShowsThePageOfTheCurrentRecord) {
  // Each case gives the record count, an optional page action, the pager links before and after
  // it, and the expected current record and row count on the shown page.
  struct Case {
    int records;
    std::string action;
    std::vector<std::string> first_links, links_after;
    int current_after, rows_after;
  } cases[] = {
      {10, "", {}, {}, 0, 10},
      {11, "last", {"下一页", "最后一页"}, {"第一页", "前一页"}, 10, 1},
      {25, "last", {"下一页", "最后一页"}, {"第一页", "前一页"}, 20, 5},
      {25, "next", {"下一页", "最后一页"}, {"第一页", "前一页", "下一页", "最后一页"}, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " " + c.action);
    // The table is emptied per case, and the page is released and destroyed at the end, so each
    // case opens a fresh page.
    Exec("DELETE FROM BZ");
    Rows(c.records);
    TEditForm* page = Open<TEditForm>();
    EXPECT_EQ(PagerLinks(page), c.first_links);
    if (!c.action.empty()) page->TIWDBAdvWebGrid1->ChangePage(c.action);
    EXPECT_EQ(page->ADOTable1->RecNo(), c.current_after);
    EXPECT_EQ(PagerLinks(page), c.links_after);
    EXPECT_EQ(GridRows(page), c.rows_after);
    page->Release();
    session_->DestroyReleasedForms();
  }
  // Moving from record 9 to 10 turns the page; the reply redraws the grid.
  Exec("DELETE FROM BZ");
  Rows(12);
  TEditForm* page = Open<TEditForm>();
  // Record 9 ends the first page of 12 records. The next move shows page 2 with its 2 rows, and
  // the reply replaces the whole grid.
  page->ADOTable1->MoveTo(9);
  Reply(page);
  page->btnNextAsyncClick(page->btnNext, {});
  auto ops = Reply(page);
  EXPECT_NE(ops.dump().find("\"id\":\"TIWDBADVWEBGRID1\",\"op\":\"replace\""), std::string::npos) << ops.dump();
  EXPECT_EQ(GridRows(page), 2);
  // Within a page, a move sends the inputs but not the grid again.
  page->btnPriorAsyncClick(page->btnPrior, {});
  page->btnNextAsyncClick(page->btnNext, {});
  ops = Reply(page);
  EXPECT_EQ(ops.dump().find("TIWDBADVWEBGRID1"), std::string::npos) << ops.dump();
}

// The grid marks the current record and says where its page stands; a row
// chosen in the browser becomes current unless a record is being edited.
TEST_F(EditPage, GridMarksTheCurrentRecordAndARowChoiceMovesThere) {
  Rows(23);
  TEditForm* page = Open<TEditForm>();
  auto* grid = page->TIWDBAdvWebGrid1;
  EXPECT_NE(GridHtml(page).find("第 1 页 共 3 页 23 条"), std::string::npos);
  EXPECT_NE(GridHtml(page).find("id=\"TIWDBADVWEBGRID1_R0\" aria-current=\"true\""), std::string::npos);
  Reply(page);

  // Within the page only the mark moves.
  grid->ChooseRecord("4");
  EXPECT_EQ(page->ADOTable1->RecNo(), 4);
  auto ops = Reply(page);
  EXPECT_NE(ops.dump().find("{\"id\":\"TIWDBADVWEBGRID1\",\"op\":\"current\",\"row\":\"TIWDBADVWEBGRID1_R4\"}"),
            std::string::npos) << ops.dump();
  // Within a page the reply sends only a current op naming the row id, not a replace.
  EXPECT_EQ(ops.dump().find("\"id\":\"TIWDBADVWEBGRID1\",\"op\":\"replace\""), std::string::npos) << ops.dump();
  EXPECT_NE(GridHtml(page).find("id=\"TIWDBADVWEBGRID1_R4\" aria-current=\"true\""), std::string::npos);

  // All of these are ignored: empty, non-numeric, trailing text, negative, one past the last index
  // of 23 records, and a number too large for an int.
  for (const char* bad : {"", "x", "4x", "-1", "23", "99999999999"}) {
    SCOPED_TRACE(bad);
    grid->ChooseRecord(bad);
    EXPECT_EQ(page->ADOTable1->RecNo(), 4);
  }

  // Record 22 lies on page 3 (records 20 to 22), so this choice redraws the grid.
  grid->ChooseRecord("22");
  ops = Reply(page);
  EXPECT_NE(ops.dump().find("\"id\":\"TIWDBADVWEBGRID1\",\"op\":\"replace\""), std::string::npos) << ops.dump();
  EXPECT_NE(GridHtml(page).find("第 3 页 共 3 页 23 条"), std::string::npos);

  // While editing, a row choice is ignored: the current record stays 22 and editing continues.
  page->btnEditAsyncClick(page->btnEdit, {});
  grid->ChooseRecord("21");
  EXPECT_EQ(page->ADOTable1->RecNo(), 22);
  EXPECT_EQ(page->ADOTable1->State(), data::dsEdit);
}

TEST_F(EditPage, RowEditorsWhileEditingAndFindEndsEditing) {
  Rows(3);
  // The lower-case gb 9 and GB 10 are added to check how the find treats case.
  Exec("INSERT INTO BZ VALUES ('gb 9', 'x', '', ''), ('GB 10', 'y', '', '')");
  TEditForm* page = Open<TEditForm>();
  // Outside editing the grid renders no cell editors; their ids end in _C and the column index.
  EXPECT_EQ(GridHtml(page).find("TIWDBADVWEBGRID1_C0"), std::string::npos);
  page->btnEditAsyncClick(page->btnEdit, {});
  Reply(page);
  EXPECT_NE(GridHtml(page).find("id=\"TIWDBADVWEBGRID1_C1\" value=\"名称0\""), std::string::npos);
  // Values arrive keyed by the grid editor ids. Column 1 is 标准名称, and column 0 keeps its stored GB
  // 0.
  page->ReceiveValues({{"TIWDBADVWEBGRID1_C1", "新名称"}, {"TIWDBADVWEBGRID1_C0", "GB 0"}});
  page->SubmitValues();
  EXPECT_EQ(page->ADOTable1->FieldByName("标准名称").AsString(), "新名称");

  // The find ends editing (the change stays pending, unwritten) and is case-sensitive.
  page->TIWAdvEdit1->ApplyBrowserValue("GB 1");
  page->IWButton2AsyncClick(page->IWButton2, {});
  EXPECT_EQ(page->ADOTable1->State(), data::dsBrowse);
  // Until a reply is collected, the edit still shows the previous record.
  EXPECT_EQ(page->IWDBEdit1->Text(), "GB 0");  // shown after the reply refreshes
  Reply(page);
  EXPECT_EQ(page->IWDBEdit1->Text(), "GB 1");
  // The name change is held only in the dataset; the database keeps 名称0.
  EXPECT_EQ(Query("SELECT 标准名称 FROM BZ WHERE 标准号 = 'GB 0'"), "名称0");
  // "gb" matches only the lower-case record, so case counts and the match need not cover the whole
  // value.
  page->TIWAdvEdit1->ApplyBrowserValue("gb");
  page->IWButton2AsyncClick(page->IWButton2, {});
  Reply(page);
  EXPECT_EQ(page->IWDBEdit1->Text(), "gb 9");
  // A find with no match leaves the current record where it was.
  page->TIWAdvEdit1->ApplyBrowserValue("nothing");
  page->IWButton2AsyncClick(page->IWButton2, {});
  Reply(page);
  EXPECT_EQ(page->IWDBEdit1->Text(), "gb 9");
  // The next save writes the pending change too.
  page->btnEditAsyncClick(page->btnEdit, {});
  page->btnPostAsyncClick(page->btnPost, {});
  EXPECT_EQ(Query("SELECT 标准名称 FROM BZ WHERE 标准号 = 'GB 0'"), "新名称");
}

// A change the database refuses is reported with the record's 标准号 and the
// engine's words, stays pending until corrected, and 取消 drops it and reads
// the table again.
TEST_F(EditPage, RefusedChangesAreReportedAndStayPending) {
  // Every refusal message ends with this advice to correct and save again, or to cancel.
  const std::string tail = "\n可改正后再次保存，或点击“取消”放弃这些修改并重新读取记录。";
  struct Case {
    std::string schema;
    std::function<void(TEditForm*)> act;  // ends in the click that fails
    // buttons is the expected Buttons string after the failure. grid is the 标准号 values held in the
    // dataset, joined by spaces.
    std::string message, buttons, grid;
  };
  // Finds the record numbered from, edits it, and collects the reply so the edit is writable. It
  // then types to and saves; the save is the failing click.
  auto edit_to = [](const char* from, const char* to) {
    return [=](TEditForm* page) {
      ASSERT_TRUE(page->ADOTable1->Locate("标准号", from, 0));
      page->btnEditAsyncClick(page->btnEdit, {});
      Reply(page);
      page->IWDBEdit1->ApplyBrowserValue(to);
      page->SubmitValues();
      page->btnPostAsyncClick(page->btnPost, {});
    };
  };
  // Three cases are checked. Renaming A2 to A1 breaks the unique constraint, and the dataset keeps
  // A1 A1 A3. Adding in a WITHOUT ROWID table writes a blank record whose key SQLite refuses as
  // NULL, so editing continues and the grid ends with an empty value. A trigger aborts the delete
  // of A1, which the dataset has already dropped. After each case one change is pending and the
  // database still holds A1 A2 A3.
  const Case cases[] = {
      {"CREATE TABLE BZ (标准号 TEXT UNIQUE, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT)", edit_to("A2", "A1"),
       "以下修改未能写入数据库，仍待保存：\n标准号“A1”的记录（修改）：UNIQUE constraint failed: BZ.标准号" + tail,
       "111111101", "A1 A1 A3"},
      // No rowid: the declared key finds the rows; a blank new record has no key yet.
      {"CREATE TABLE BZ (标准号 TEXT PRIMARY KEY, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT) WITHOUT ROWID",
       [](TEditForm* page) { page->IWBSButton1AsyncClick(page->IWBSButton1, {}); },
       "以下修改未能写入数据库，仍待保存：\n标准号为空的记录（新增）：NOT NULL constraint failed: BZ.标准号" + tail,
       "000011011", "A1 A2 A3 "},
      {"CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT);"
       "CREATE TRIGGER keep BEFORE DELETE ON BZ BEGIN SELECT RAISE(ABORT, '不可删除'); END",
       [](TEditForm* page) { page->IWBSButton2AsyncClick(page->IWBSButton2, {}); },
       "以下修改未能写入数据库，仍待保存：\n标准号“A1”的记录（删除）：不可删除" + tail, "111111101", "A2 A3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Each case starts from its own schema plus the power table, then adds the same three records.
    Rebuild(c.schema + ";" + support::kPowerTable);
    Exec("INSERT INTO BZ (标准号, 标准名称) VALUES ('A1', '甲'), ('A2', '乙'), ('A3', '丙')");
    TEditForm* page = Open<TEditForm>();
    try {
      c.act(page);
      ADD_FAILURE() << "the refused change was not reported";
    } catch (const data::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(Buttons(page), c.buttons);
    std::string grid;
    // ValueAt reads column 0 of each dataset record, with an empty string for NULL. The grid
    // string therefore shows what the dataset holds, not the database.
    for (int i = 0; i < page->ADOTable1->RecordCount(); ++i)
      grid += (i ? " " : "") + page->ADOTable1->ValueAt(i, 0).value_or("");
    EXPECT_EQ(grid, c.grid);
    EXPECT_EQ(page->ADOTable1->ChangeCount(), 1);
    EXPECT_EQ(Query("SELECT group_concat(标准号, ' ') FROM BZ"), "A1 A2 A3");

    // 取消 while editing only ends the editing; then it drops the change and reloads.
    if (page->ADOTable1->Editing()) {
      page->btnCancelAsyncClick(page->btnCancel, {});
      EXPECT_EQ(page->ADOTable1->State(), data::dsBrowse);
      EXPECT_EQ(page->ADOTable1->ChangeCount(), 1);
      EXPECT_EQ(Buttons(page), "111111101");
    }
    page->btnCancelAsyncClick(page->btnCancel, {});
    // The second cancel drops the pending change and reads the table again, so three records are
    // back and cancel is disabled.
    EXPECT_EQ(page->ADOTable1->ChangeCount(), 0);
    EXPECT_EQ(page->ADOTable1->RecordCount(), 3);
    EXPECT_EQ(Buttons(page), "111111100");
    page->Release();
    session_->DestroyReleasedForms();
  }

  // Corrected and saved again: written, and nothing is reported.
  Rebuild(std::string("CREATE TABLE BZ (标准号 TEXT UNIQUE, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT);") +
          support::kPowerTable + "INSERT INTO BZ (标准号) VALUES ('A1'), ('A2')");
  TEditForm* page = Open<TEditForm>();
  // The first save of A2 as A1 fails and stays pending. Last() returns to that same record, the
  // second of two, where typing A4 corrects it.
  EXPECT_THROW(edit_to("A2", "A1")(page), data::Error);
  page->ADOTable1->Last();
  page->btnEditAsyncClick(page->btnEdit, {});
  Reply(page);
  page->IWDBEdit1->ApplyBrowserValue("A4");
  page->SubmitValues();
  EXPECT_NO_THROW(page->btnPostAsyncClick(page->btnPost, {}));
  EXPECT_EQ(Buttons(page), "111111100");
  // This save writes the corrected value, A2 becomes A4, and no change is left pending.
  EXPECT_EQ(Query("SELECT group_concat(标准号, ' ') FROM BZ"), "A1 A4");
}

}  // namespace
