#include "server/Startup.h"

#include "pages/Edit.h"
#include "pages/list_routes.h"
#include "pages/main.h"
#include "server/ServerController.h"

void RegisterApplication() {
  web::SetServerControllerClass(&TIWServerController::New);
  RegisterEditUnit();
  RegisterListUnit();
  web::SetMainFormClass(&TMainForm::New);
}
