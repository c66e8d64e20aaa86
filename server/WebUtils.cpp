/*
 * Turns the web clock's local hour into a greeting and replaces the session's active form with a
 * new one. For example, hour 4 gives 午夜 and hour 19 gives 晚上.
 */
#include "server/WebUtils.h"

#include <ctime>

#include "web/clock.h"
#include "web/session.h"

std::string GreetingForHour(int hour) {
  if (hour < 5) return "午夜";
  if (hour < 8) return "早上";
  if (hour < 11) return "上午";
  if (hour < 14) return "中午";
  if (hour < 19) return "下午";
  return "晚上";
}

std::string TimeOfDayGreeting() {
  std::time_t t = std::chrono::system_clock::to_time_t(web::WallClockNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  return GreetingForHour(tm.tm_hour);
}

void SwitchToForm(web::TIWAppFormClass form_class) {
  web::Session& session = web::CurrentSession();
  // The current form is released before the new form is created and shown.
  session.ActiveForm()->Release();
  web::TIWAppForm* form = session.CreateForm(form_class);
  form->Show();
}
