// A page in a session over a temporary database, with no server around it.
#pragma once

#include <memory>

#include "pages/main.h"
#include "server/ServerController.h"
#include "tests/support/db.h"
#include "web/session.h"

namespace support {

class PageTest : public DbTest {
 protected:
  PageTest() : DbTest({.schema = kSchema}) {}

  void SetUp() override {
    DbTest::SetUp();
    session_ = std::make_unique<web::Session>("test");
    session_->SetData(std::make_unique<TIWUserSession>(session_.get()));
    scope_ = std::make_unique<web::CurrentSessionScope>(session_.get());
    LoginAttempts().Clear();  // failed logins of one test do not slow the next
  }
  void TearDown() override {
    scope_.reset();
    session_.reset();
    DbTest::TearDown();
  }
  template <class Form>
  Form* Open() {
    auto* form = static_cast<Form*>(session_->CreateForm(&Form::New));
    form->Show();
    form->RenderPage();  // the browser has the page from now on
    return form;
  }
  TIWUserSession* Record() { return static_cast<TIWUserSession*>(session_->Data()); }

  std::unique_ptr<web::Session> session_;
  std::unique_ptr<web::CurrentSessionScope> scope_;
};

}  // namespace support
