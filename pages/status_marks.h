// "/$/status-marks": the standards the query page marks in its grid, those
// 废止 or 被代替, as JSON for a visitor with a live session.
#pragma once

#include <string>

// {"marks": {标准号: [状态, 代替标准], ...}} from our status table alone,
// so a long register with a few thousand marks stays cheap; when the
// tables cannot be used, no marks and {"reason": why}.
std::string StatusMarksAnswer(const std::string& connection_name);

// Registers the route; once, when the program starts.
void RegisterStatusMarks();
