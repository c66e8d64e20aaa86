// The standards search: its statement, and the grid script built from the
// rows it returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "data/query.h"
#include "pages/standards_snapshot.h"

// Line 2 of the search statement. Keywords never enter the text: they are
// bound as :a and :b, see SearchPattern.
std::string SearchFilterLine(const std::string& number_keyword, const std::string& name_keyword);

// "%keyword%" with '\', '%' and '_' escaped, so that the keyword is matched
// literally as a substring (with ESCAPE '\').
std::string SearchPattern(std::string_view keyword);

// Closes the query and gives it the two-line statement and its values.
void PrepareSearch(data::TFDQuery& query, const std::string& number_keyword,
                   const std::string& name_keyword);

// The grid script of every row that the prepared query selects, answered
// from the StandardsSnapshot; the full list (both keywords empty) is one
// shared script. A table that lacks a searched column runs the prepared
// statement itself.
std::shared_ptr<const std::string> RunSearch(data::TFDQuery& query, const std::string& number_keyword,
                                             const std::string& name_keyword);

// The snapshot searches are answered from, read anew when the data changed.
std::shared_ptr<const StandardsSnapshot> CurrentSnapshot(const std::string& connection_name,
                                                         const std::string& query_name);

// The row objects' array followed by the fixed grid configuration.
void AppendRowObject(std::string& out, long long number, std::string_view standard_number,
                     std::string_view standard_name, std::string_view file_name);
std::string_view GridScriptTail();
