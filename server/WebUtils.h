#pragma once

#include <string>

#include "web/form.h"

// The greeting word for an hour of the day, 0 to 23.
std::string GreetingForHour(int hour);
// The greeting word for the server's local hour now.
std::string TimeOfDayGreeting();

// Replaces the calling session's page with a new page of the given class;
// the page left behind is destroyed at the end of the request.
void SwitchToForm(web::TIWAppFormClass form_class);
