// A form and its controls, rendered whole and as change operations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/controls.h"
#include "web/form.h"

namespace {

class EmptyForm : public web::TIWAppForm {
 public:
  EmptyForm() : TIWAppForm("EmptyForm") {}
};

TEST(LayoutMgr, LinkFilesOnceInOrderAfterLibraryFiles) {
  EmptyForm form;
  auto* mgr = form.LayoutMgr();
  mgr->AddLinkFile("iwbs/toastr.min.css");
  mgr->AddLinkFile("iwbs/toastr.min.js");
  mgr->AddLinkFile("iwbs/toastr.min.css");
  mgr->AddLinkFile("iwbs/ui.jqgrid-bootstrap.css");
  EXPECT_EQ(mgr->LinkFiles(), (std::vector<std::string>{"iwbs/toastr.min.css", "iwbs/toastr.min.js",
                                                          "iwbs/ui.jqgrid-bootstrap.css"}));
  const std::string page = form.RenderPage();
  const std::string order[] = {"/iwbs/jquery-1.12.4.min.js?v=", "/iwbs/bootstrap-3.3.7/css/bootstrap.min.css?v=",
                               "/iwbs/bootstrap-3.3.7/js/bootstrap.min.js?v=", "/iwbs/iwbs.css?v=",
                               "/iwbs/iwbs.js?v=", "<link rel=\"stylesheet\" href=\"/iwbs/toastr.min.css?v=",
                               "<script src=\"/iwbs/toastr.min.js?v=",
                               "<link rel=\"stylesheet\" href=\"/iwbs/ui.jqgrid-bootstrap.css?v="};
  std::size_t at = 0;
  for (const auto& piece : order) {
    auto found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  mgr->AddLinkFile("iwbs/readme.txt");
  EXPECT_THROW(
      {
        try {
          form.RenderPage();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Unknown file type");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Controls, ElementIdsWrapperAndChangeOperations) {
  EmptyForm form;
  auto* table = form.Add<web::TIWBSText>("BZTable");
  table->TagType = "Table";
  table->ScriptInsideTag = false;
  auto* label = form.Add<web::TIWBSLabel>("IWBSLabel1");
  auto* input = form.Add<web::TIWBSInput>("IWEdit3");
  input->SetCaption("用户名");
  table->SetScript("go('{%htmlname%}');");
  std::string html;
  form.Render(html);
  EXPECT_NE(html.find("<div id=\"BZTABLE_WRP\"><table id=\"BZTABLE\"></table><script>go('BZTABLE');</script></div>"),
            std::string::npos);
  EXPECT_EQ(form.FindControl("IWEDIT3"), input);
  form.ClearChanges();

  // Same script text again still re-renders; a caption change is not sent.
  table->SetScript("go('{%htmlname%}');");
  label->SetCaption("<b>上午好,x</b>");
  input->SetVisible(false);
  input->SetCaption("");
  nlohmann::json ops = nlohmann::json::array();
  form.CollectChanges(ops);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0]["op"], "replace");
  EXPECT_EQ(ops[0]["id"], "BZTABLE_WRP");
  EXPECT_EQ(ops[1], (nlohmann::json{{"op", "text"}, {"id", "IWBSLABEL1"}, {"v", "<b>上午好,x</b>"}}));
  EXPECT_EQ(ops[2], (nlohmann::json{{"op", "show"}, {"id", "IWEDIT3_FG"}, {"v", false}}));
  nlohmann::json none = nlohmann::json::array();
  form.CollectChanges(none);
  EXPECT_TRUE(none.empty());

  // The hidden input is still written, hidden, and without its caption now.
  html.clear();
  form.Render(html);
  EXPECT_NE(html.find("id=\"IWEDIT3_FG\" style=\"display:none\""), std::string::npos);
  EXPECT_EQ(html.find("用户名"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;上午好,x&lt;/b&gt;"), std::string::npos);
}

}  // namespace
