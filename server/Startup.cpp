#include "server/Startup.h"

#include "pages/main.h"
#include "server/ServerController.h"

void RegisterApplication() {
  web::SetServerControllerClass(&TIWServerController::New);
  web::SetMainFormClass(&TMainForm::New);
}
