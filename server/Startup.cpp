/*
 * Registers the server controller factory, then each page unit, then the main form class with the
 * web framework.
 */
#include "server/Startup.h"

#include "pages/Edit.h"
#include "pages/import_page.h"
#include "pages/list_routes.h"
#include "pages/main.h"
#include "pages/near_route.h"
#include "pages/standard_files.h"
#include "server/ServerController.h"

void RegisterApplication() {
  web::SetServerControllerClass(&TIWServerController::New);
  RegisterEditUnit();
  RegisterStandardFiles();
  RegisterListUnit();
  RegisterNearMatches();
  RegisterImport();
  web::SetMainFormClass(&TMainForm::New);
}
