// XLSX: a zip of XML parts. Parts are inflated piece by piece straight into
// the XML parser, counted as they come, so that neither a zip bomb nor a
// huge part is ever held whole; a DOCTYPE is refused outright, so no entity
// of any kind is declared or expanded.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "pages/import_file.h"

namespace imports {

namespace {

// Shown whenever the bytes do not open as a zip or a part the reading needs is missing, unreadable
// or cannot be located.
constexpr const char kNotXlsx[] = "文件不是有效的 XLSX 工作簿（可能已损坏或加密），请在 Excel 中重新保存后再导入。";
// 1 << 20 is 1,048,576 bytes, the "1 MiB" the cell message at the Text handler names; it bounds
// the raw text gathered for one cell, before any shared-string lookup.
constexpr std::size_t kMaxCellBytes = 1u << 20;

// Expat runs without namespace processing here, so names arrive with their prefix: "x:row" gives
// "row", "r:id" gives "id", and a name with no colon comes back whole.
std::string_view LocalName(const char* name) {
  std::string_view text(name);
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Expat passes attributes as name, value pairs ending in a null name; matching is on the local
// name, so "r:id" and "id" both match "id".
const char* Attribute(const char** attributes, std::string_view local) {
  for (int i = 0; attributes[i]; i += 2)
    if (LocalName(attributes[i]) == local) return attributes[i + 1];
  return nullptr;
}

// What reads one XML part: element starts and ends and the text between.
// A handler that finds the part unacceptable calls Fail, which stops the
// parser; the refusal is thrown once expat has returned.
class XmlReader {
 public:
  virtual ~XmlReader() = default;
  virtual void Start(std::string_view name, const char** attributes) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view) {}

  // Only the first message is kept. Stopping non-resumably makes XML_Parse return an error, and
  // Parse then throws this message instead of expat's.
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }
  void Attach(XML_Parser parser) { parser_ = parser; }

 private:
  XML_Parser parser_ = nullptr;
  std::string error_;
};

// These trampolines turn expat's C callbacks into calls on the XmlReader that Prepare stored as
// user data.
void XMLCALL OnStart(void* data, const char* name, const char** attributes) {
  static_cast<XmlReader*>(data)->Start(LocalName(name), attributes);
}
void XMLCALL OnEnd(void* data, const char* name) { static_cast<XmlReader*>(data)->End(LocalName(name)); }
void XMLCALL OnText(void* data, const char* text, int length) {
  static_cast<XmlReader*>(data)->Text(std::string_view(text, static_cast<std::size_t>(length)));
}
// Any DOCTYPE fails the part, even one that declares nothing.
void XMLCALL OnDoctype(void* data, const char*, const char*, const char*, int) {
  static_cast<XmlReader*>(data)->Fail("文件中含有 DOCTYPE 声明（可能是 XML 实体攻击），不能导入。");
}
void XMLCALL OnEntity(void* data, const char*, int, const char*, int, const char*, const char*, const char*,
                      const char*) {
  static_cast<XmlReader*>(data)->Fail("文件中含有 XML 实体声明，不能导入。");
}

class Workbook {
 public:
  // The buffer source is created with freep 0, so libzip never frees `bytes`; they must outlive
  // the Workbook.
  explicit Workbook(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source) zip_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // When opening fails the source still belongs to the caller and is freed here; once opened,
    // the archive owns it.
    if (source && !zip_) zip_source_free(source);
    zip_error_fini(&error);
    if (!zip_) throw Refused(kNotXlsx);
  }
  ~Workbook() { zip_discard(zip_); }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  bool Has(const std::string& name) { return zip_name_locate(zip_, name.c_str(), 0) >= 0; }

  // Parses the part with `reader`; throws Refused on a missing part, a
  // refused one, or one that inflates beyond the limits.
  void Parse(const std::string& name, XmlReader& reader) {
    const zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    if (index < 0) throw Refused(kNotXlsx);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip_, index, 0, &stat) != 0) throw Refused(kNotXlsx);
    // The declared size is checked before inflating anything, but it comes from the file itself,
    // so the loop below also counts the bytes actually produced.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kMaxEntryBytes) throw Bomb();
    // The deleter closes the entry on every throw path below.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(zip_, index, 0), zip_fclose);
    if (!file) throw Refused(kNotXlsx);
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                                    XML_ParserFree);
    Prepare(parser.get(), reader);
    std::size_t entry = 0;
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
      if (got < 0) throw Refused(kNotXlsx);
      entry += static_cast<std::size_t>(got);
      // inflated_ is never reset, so the total limit covers every part this Workbook parses:
      // workbook, relationships, shared strings and sheet together.
      inflated_ += static_cast<std::size_t>(got);
      if (entry > kMaxEntryBytes || inflated_ > kMaxInflatedBytes) throw Bomb();
      // zip_fread returns 0 at the end; that empty call with isFinal true lets expat report a
      // document that ends unclosed.
      const bool last = got == 0;
      if (XML_Parse(parser.get(), buffer, static_cast<int>(got), last) != XML_STATUS_OK) {
        if (reader.Failed()) throw Refused(reader.Error());
        throw Refused(fmt::format("文件中的 {} 不是有效的 XML：{}。", name, XML_ErrorString(XML_GetErrorCode(parser.get()))));
      }
      if (last) break;
    }
  }

 private:
  static Refused Bomb() {
    return Refused(fmt::format("文件解压后过大（单个部分超过 {} MiB 或合计超过 {} MiB），可能是压缩炸弹，不能导入。",
                               kMaxEntryBytes >> 20, kMaxInflatedBytes >> 20));
  }

  static void Prepare(XML_Parser parser, XmlReader& reader) {
    reader.Attach(parser);
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    XML_SetStartDoctypeDeclHandler(parser, OnDoctype);
    XML_SetEntityDeclHandler(parser, OnEntity);
    // External parameter entities and the external DTD are never loaded.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  zip_t* zip_ = nullptr;
  std::size_t inflated_ = 0;
};

// xl/workbook.xml: the relationship id of the first sheet.
class FirstSheetId : public XmlReader {
 public:
  std::string id;
  void Start(std::string_view name, const char** attributes) override {
    // Only the first <sheet> sets the id; later sheets are ignored.
    if (name != "sheet" || !id.empty()) return;
    if (const char* value = Attribute(attributes, "id")) id = value;
  }
  void End(std::string_view) override {}
};

// xl/_rels/workbook.xml.rels: targets by id, and the shared strings' part.
class Relationships : public XmlReader {
 public:
  std::map<std::string, std::string> targets;
  std::string shared_strings;
  void Start(std::string_view name, const char** attributes) override {
    if (name != "Relationship") return;
    const char* id = Attribute(attributes, "Id");
    const char* target = Attribute(attributes, "Target");
    const char* type = Attribute(attributes, "Type");
    if (!id || !target) return;
    // A repeated Id overwrites the earlier target, so the last one wins.
    targets[id] = target;
    if (type && std::string_view(type).ends_with("/sharedStrings")) shared_strings = target;
  }
  void End(std::string_view) override {}
};

// A leading slash marks a path from the package root, so "/xl/worksheets/sheet1.xml" becomes
// "xl/worksheets/sheet1.xml"; any other target is taken relative to xl/, so
// "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
std::string PartName(const std::string& target) {
  if (target.starts_with("/")) return target.substr(1);
  return "xl/" + target;
}

// Text of <t> elements, leaving out phonetic runs (<rPh>).
class SharedStrings : public XmlReader {
 public:
  std::vector<std::string> strings;
  void Start(std::string_view name, const char**) override {
    // Every <si> adds an entry, even an empty one, so the indexes in sheet cells stay aligned with
    // their position in the table.
    if (name == "si") {
      if (strings.size() >= kMaxSharedStrings)
        return Fail(fmt::format("文件的共享字符串表超过 {} 条，不能导入。", kMaxSharedStrings));
      strings.emplace_back();
      in_si_ = true;
    } else if (name == "rPh") {
      in_phonetic_ = true;
    } else if (name == "t") {
      // Rich-text runs each have their own <t>, and all of them are appended to the same entry; a
      // <t> inside <rPh> is skipped.
      in_t_ = in_si_ && !in_phonetic_;
    }
  }
  void End(std::string_view name) override {
    if (name == "si") in_si_ = false;
    if (name == "rPh") in_phonetic_ = false;
    if (name == "t") in_t_ = false;
  }
  void Text(std::string_view text) override {
    if (!in_t_) return;
    // bytes_ is the sum over the whole table, not a per-string count.
    bytes_ += text.size();
    if (bytes_ > kMaxSharedStringBytes)
      return Fail(fmt::format("文件的共享字符串表超过 {} MiB，不能导入。", kMaxSharedStringBytes >> 20));
    strings.back() += text;
  }

 private:
  bool in_si_ = false, in_phonetic_ = false, in_t_ = false;
  std::size_t bytes_ = 0;
};

// Column index of a cell reference such as "AB12" (0 for "A"); -1 when it
// names a column beyond the limit or is no reference.
long ColumnOf(std::string_view ref) {
  long column = 0;
  std::size_t i = 0;
  // Only uppercase letters count. "AB12" gives A = 1, then 1 × 26 + 2 = 28, and stops at '1',
  // returning 27; a reference starting with a digit returns -1.
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    column = column * 26 + (ref[i] - 'A' + 1);
    // Returning as soon as the limit is passed keeps a long run of letters from overflowing
    // `column`.
    if (column > static_cast<long>(kMaxColumns)) return -1;
  }
  return i == 0 ? -1 : column - 1;
}

// The first worksheet's rows, cell by cell. A formula is refused: its
// cached value is whatever the program that saved the file last computed.
class Worksheet : public XmlReader {
 public:
  Worksheet(const std::vector<std::string>& shared, SheetBuilder& builder) : shared_(shared), builder_(builder) {}

  void Start(std::string_view name, const char** attributes) override {
    if (name == "row") {
      const char* r = Attribute(attributes, "r");
      // A row without r is numbered one after the previous row; an r that is not a number gives 0.
      line_ = r ? std::strtoul(r, nullptr, 10) : line_ + 1;
      cells_.clear();
    } else if (name == "c") {
      StartCell(attributes);
    } else if (name == "f") {
      Fail(fmt::format("第 {} 行有公式单元格。公式的值不可靠，请在 Excel 中将公式复制后“粘贴为数值”再导入。", line_));
    } else if (name == "v" || (name == "t" && in_inline_)) {
      collecting_ = true;
    } else if (name == "is") {
      in_inline_ = true;
    }
  }

  void End(std::string_view name) override {
    if (name == "v" || name == "t") collecting_ = false;
    if (name == "is") in_inline_ = false;
    if (name == "c") EndCell();
    // Refused from the builder is turned into Fail rather than left to escape through expat's C
    // frames; Parse throws it after XML_Parse returns. The Failed checks here and in EndCell skip
    // work for ends that still arrive after a failure.
    if (name == "row" && !Failed()) {
      try {
        builder_.Add(line_, std::move(cells_));
      } catch (const Refused& e) {
        Fail(e.what());
      }
      cells_.clear();
    }
  }

  void Text(std::string_view text) override {
    if (!collecting_) return;
    if (value_.size() + text.size() > kMaxCellBytes)
      return Fail(fmt::format("第 {} 行的一个单元格超过 1 MiB，不能导入。", line_));
    value_ += text;
  }

 private:
  void StartCell(const char** attributes) {
    const char* ref = Attribute(attributes, "r");
    // A cell without r takes the next position after the cells already gathered in this row.
    const long column = ref ? ColumnOf(ref) : static_cast<long>(cells_.size());
    if (column < 0 || column >= static_cast<long>(kMaxColumns))
      return Fail(fmt::format("第 {} 行超过 {} 列，文件不能导入。", line_, kMaxColumns));
    column_ = static_cast<std::size_t>(column);
    const char* type = Attribute(attributes, "t");
    // A cell without t is a number, the spreadsheet default.
    type_ = type ? type : "n";
    value_.clear();
  }

  void EndCell() {
    if (Failed()) return;
    // The second field is true only for type "n". Types other than s, b and d, such as str and
    // inlineStr, keep their text as it was gathered.
    Cell cell{value_, type_ == "n"};
    if (type_ == "s") {
      char* end = nullptr;
      // The value must be all digits, and the index must fall inside the table read from
      // sharedStrings.
      const unsigned long index = std::strtoul(value_.c_str(), &end, 10);
      if (value_.empty() || *end || index >= shared_.size())
        return Fail(fmt::format("第 {} 行引用了不存在的共享字符串，文件已损坏。", line_));
      cell.text = shared_[index];
    } else if (type_ == "b") {
      cell.text = value_ == "1" ? "TRUE" : "FALSE";
    } else if (type_ == "d") {
      // "2024-01-05T00:00:00" becomes "2024-01-05".
      cell.text = value_.substr(0, 10);  // an ISO 8601 date cell: its day
    }
    // Skipped columns are filled with default cells: a row holding only C5 ends up with three
    // cells, the first two empty.
    if (cells_.size() <= column_) cells_.resize(column_ + 1);
    cells_[column_] = std::move(cell);
  }

  const std::vector<std::string>& shared_;
  SheetBuilder& builder_;
  std::vector<Cell> cells_;
  std::size_t line_ = 0, column_ = 0;
  std::string type_, value_;
  bool collecting_ = false, in_inline_ = false;
};

}  // namespace

// The parts are read in order: workbook.xml for the first sheet's id, the relationships for its
// target and the shared strings, then the sheet itself. The shared strings must be complete before
// the sheet is read, because Worksheet holds a reference to them.
Sheet ReadXlsx(std::string_view bytes) {
  Workbook book(bytes);
  if (!book.Has("xl/workbook.xml")) throw Refused(kNotXlsx);
  FirstSheetId first;
  book.Parse("xl/workbook.xml", first);
  Relationships relationships;
  book.Parse("xl/_rels/workbook.xml.rels", relationships);
  const auto target = relationships.targets.find(first.id);
  if (first.id.empty() || target == relationships.targets.end()) throw Refused(kNotXlsx);
  SharedStrings shared;
  // The shared-strings part is optional; without it the table stays empty, and any "s" cell in the
  // sheet is refused.
  if (!relationships.shared_strings.empty() && book.Has(PartName(relationships.shared_strings)))
    book.Parse(PartName(relationships.shared_strings), shared);
  SheetBuilder builder;
  Worksheet sheet(shared.strings, builder);
  book.Parse(PartName(target->second), sheet);
  return builder.Take();
}

}  // namespace imports
