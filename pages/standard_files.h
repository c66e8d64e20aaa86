// The standards' files in the upload folder: opened from the query page's
// grid under "/$/file/<name>", and checked by the edit page. Names follow
// the rule uploads are saved by, so nothing else in or beside the folder
// can be reached.
#pragma once

#include <string>
#include <vector>

// Registers the route; once, when the program starts.
void RegisterStandardFiles();

// Whether opening a file needs a login (default: anyone who may search).
void SetFilesNeedLogin(bool need_login);
bool FilesNeedLogin();

// Whether the upload folder holds a file that a record may name so.
bool StandardFilePresent(const std::string& name);

// The files in the upload folder that a record could name, sorted.
std::vector<std::string> UploadedFileNames();

// The names among `uploaded` that no record's 文件名称 holds.
std::vector<std::string> FilesNoRecordNames(const std::vector<std::string>& uploaded);
