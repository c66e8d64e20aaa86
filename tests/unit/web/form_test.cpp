// A form and its controls, rendered whole and as change operations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/controls.h"
#include "web/form.h"
#include "web/pieces.h"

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

// Large scripts are kept packed between requests: each page draws the same
// text as before; a script many pages show is packed once and given back as
// the one shared text while it lives.
TEST(Controls, LargeScriptsArePackedBetweenRequestsAndDrawnAsBefore) {
  std::string big = "var mydata = [";
  for (int i = 0; i < 4000; ++i) big += "{no:\"" + std::to_string(i) + "\",标准号:\"GB/T " + std::to_string(i * 7) + "\"},";
  big += " ]; $('#{%htmlname%}');";
  ASSERT_GE(big.size(), web::kSharedScriptSize);
  auto shared = std::make_shared<const std::string>(big);
  EmptyForm a, b;
  auto* own = a.Add<web::TIWBSText>("BZTable");
  auto* small = a.Add<web::TIWBSText>("Small");
  auto* other = b.Add<web::TIWBSText>("BZTable");
  own->SetScript(big + "//own");
  small->SetScript("go('{%htmlname%}');");
  other->SetScript(shared);
  const std::string page = a.RenderPage(), other_page = b.RenderPage();

  a.PackScripts();
  b.PackScripts();
  EXPECT_EQ(shared.use_count(), 1);  // the pages keep it packed only
  EXPECT_EQ(a.RenderPage(), page);
  EXPECT_EQ(b.RenderPage(), other_page);
  EXPECT_EQ(own->Script(), big + "//own");
  EXPECT_EQ(small->Script(), "go('{%htmlname%}');");
  EXPECT_EQ(&other->Script(), shared.get());  // alive: the same text, not a copy
  b.PackScripts();
  const std::string* const before = shared.get();
  shared.reset();
  EXPECT_EQ(b.RenderPage(), other_page);  // unpacked once nobody holds it
  EXPECT_NE(&other->Script(), before);

  // A new script replaces the packed one.
  a.PackScripts();
  own->SetScript("go();");
  EXPECT_EQ(own->Script(), "go();");
  a.PackScripts();
  EXPECT_EQ(own->Script(), "go();");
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
