// The routes of the 标准清单: the list page and its exports, for visitors
// with a live session.
#pragma once

// "/$/list", "/$/list.xlsx" and "/$/list.csv"; made once when the program starts.
void RegisterListUnit();
