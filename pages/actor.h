// Who is acting in the current request, for the history of changes.
#pragma once

#include "records/store.h"

// The logged-in user's login name and the wall clock's now.
records::Actor CurrentActor();

// Whether the current session's user may edit records (管理员 or 资料编辑),
// and whether it is an administrator.
bool CurrentUserEdits();
bool CurrentUserAdministers();
// Whether somebody with a login name is logged in, whatever the role.
bool CurrentUserLoggedIn();
