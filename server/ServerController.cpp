#include "server/ServerController.h"

#include "pages/upload_history.h"
#include "pages/users_page.h"
#include "records/schema.h"

TIWServerController::TIWServerController() {
  AppName = "velmish";
  Description = "Norvaly";
  DisplayName = "Norvaly";
  Port = 8888;
  SessionTimeout = 30;
  AllowMultipleSessionsPerUser = false;
  LogSessionEvents = true;
  ShowLoadingAnimation = true;
  DocType = "<!DOCTYPE html>";
  FDConnection1.ConnectionName = "SQLite";
  FDConnection1.Params["DriverID"] = "SQLite";
  FDConnection1.Params["Database"] = "FDConnection1";
  FDConnection1.LoginPrompt = false;
  // Our own tables are made or upgraded each time the file is opened.
  FDConnection1.AfterConnect = [](sqlite3* db) { records::Migrate(db); };
  data::RegisterConnection(&FDConnection1);
}

TIWServerController::~TIWServerController() {
  // Digests of the last uploads still go into their history lines.
  FinishUploadDigests();
  data::UnregisterConnection(&FDConnection1);
}

std::unique_ptr<web::TIWServerControllerBase> TIWServerController::New() {
  return std::make_unique<TIWServerController>();
}

void TIWServerController::IWServerControllerBaseCreate() {
  FDConnection1.Params["Database"] = "wwwroot/DB/BZ.DB";
  FDConnection1.SetConnected(true);
}

void TIWServerController::IWServerControllerBaseNewSession(web::Session& ASession) {
  ASession.SetData(std::make_unique<TIWUserSession>(&ASession));
}

// A user disabled, removed or given another role meanwhile loses the rights
// of before at this request.
void TIWServerController::BeforeSessionRequest(web::Session& ASession) { RecheckSessionUser(ASession); }

TIWUserSession* CurrentUserSession() {
  return static_cast<TIWUserSession*>(web::CurrentSession().Data());
}
