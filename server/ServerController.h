/*
 * The web server controller: it overrides the base hooks for startup, new sessions and each
 * session request, and owns the SQLite connection that pages reach by name.
 */
#pragma once

#include <memory>

#include "data/connection.h"
#include "server/UserSessionUnit.h"
#include "web/server_controller.h"

class TIWServerController : public web::TIWServerControllerBase {
 public:
  TIWServerController();
  ~TIWServerController() override;

  static std::unique_ptr<web::TIWServerControllerBase> New();

  void IWServerControllerBaseCreate() override;
  void IWServerControllerBaseNewSession(web::Session& ASession) override;
  void BeforeSessionRequest(web::Session& ASession) override;

  data::TFDConnection FDConnection1;
};

// The record of the session whose request runs on this thread.
TIWUserSession* CurrentUserSession();
