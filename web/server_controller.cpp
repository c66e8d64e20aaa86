/*
 * Stores the registered controller factory and the main form class in two file-level variables;
 * each getter returns nullptr until its setter has run.
 */
#include "web/server_controller.h"

namespace web {
namespace {
TIWServerControllerClass controller_class = nullptr;
TIWAppFormClass main_form_class = nullptr;
}  // namespace

void SetServerControllerClass(TIWServerControllerClass c) { controller_class = c; }
void SetMainFormClass(TIWAppFormClass c) { main_form_class = c; }
TIWServerControllerClass ServerControllerClass() { return controller_class; }
TIWAppFormClass MainFormClass() { return main_form_class; }

}  // namespace web
