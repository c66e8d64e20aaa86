// The routes of the 标准清单: the list page and its exports, for visitors
// with a live session; with them the query grid's status marks and the
// 查新记录 for editors, which come from the same printable-list machinery.
#pragma once

// "/$/list", "/$/list.xlsx", "/$/list.csv", "/$/status-marks" and the
// 查新记录's routes; made once when the program starts.
void RegisterListUnit();
