/*
 * Shares large scripts between answers through two small caches, each guarded by its own mutex.
 * RenderShared replaces a script's markers once per source and element id, and a RenderedScript
 * makes its JSON-escaped form on first request. Pack compresses a script once so it can be kept
 * between requests, and Unpack gives back the original text while it still lives. A
 * PieceCollector, active per thread for one rendering, puts a placeholder in the text for each
 * referenced script. Split then cuts the finished text at those placeholders, so each script's
 * shared string goes out as its own piece instead of a copy. JoinPieces flattens the pieces where
 * one string is needed.
 */
#include "web/pieces.h"

#include <sodium.h>
#include <zlib.h>

#include <stdexcept>

#include "web/session.h"

namespace web {
namespace {

// The innermost live collector of this thread; each collector saves the previous one and restores
// it when destroyed, so collectors nest and must end in the reverse order of their creation.
thread_local PieceCollector* active_collector = nullptr;

struct CacheEntry {
  std::weak_ptr<const std::string> source;
  // Compared first as a cheap filter; locking the weak pointer then confirms that the very same
  // string still lives, since a freed string's address can be reused by a new one.
  const std::string* source_address;
  std::string id;
  std::shared_ptr<const RenderedScript> rendered;
};

std::mutex cache_mutex;
std::vector<CacheEntry> cache;  // few entries: one per shared script in use
constexpr std::size_t kCacheEntries = 8;

struct PackEntry {
  std::weak_ptr<const std::string> source;
  const std::string* source_address;
  std::shared_ptr<const PackedScript> packed;
};

std::mutex pack_mutex;
std::vector<PackEntry> packs;  // few entries: one per shared script in use
constexpr std::size_t kPackEntries = 8;

}  // namespace

std::shared_ptr<const std::string> PackedScript::Unpack() const {
  // While any holder keeps the original text alive, it is returned as is and nothing is
  // decompressed.
  if (auto source = source_.lock()) return source;
  std::string text(size_, '\0');
  uLongf size = static_cast<uLongf>(size_);
  // size_ is the original length, so the output buffer is exact; a result of any other length
  // counts as a failure.
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &size, reinterpret_cast<const Bytef*>(bytes_.data()),
                 static_cast<uLong>(bytes_.size())) != Z_OK ||
      size != size_)
    throw std::runtime_error("A kept script could not be unpacked");
  return std::make_shared<const std::string>(std::move(text));
}

// The fastest level: scripts are packed on the request's path and compress
// well at any level.
std::shared_ptr<const PackedScript> Pack(const std::shared_ptr<const std::string>& source) {
  // use_count includes the caller's own pointer, so a count of 1 means nobody but the caller holds
  // the text and a lookup could not hit.
  if (source.use_count() > 1) {
    std::lock_guard guard(pack_mutex);
    for (const auto& e : packs)
      if (e.source_address == source.get() && e.source.lock() == source) return e.packed;
  }
  auto packed = std::make_shared<PackedScript>();
  // compressBound gives the worst-case output size; the buffer is cut to the real size afterwards.
  uLongf size = compressBound(static_cast<uLong>(source->size()));
  packed->bytes_.resize(size);
  if (compress2(reinterpret_cast<Bytef*>(packed->bytes_.data()), &size,
                reinterpret_cast<const Bytef*>(source->data()), static_cast<uLong>(source->size()),
                Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("A script could not be packed");
  packed->bytes_.resize(size);
  packed->bytes_.shrink_to_fit();
  packed->size_ = source->size();
  packed->source_ = source;
  if (source.use_count() <= 1) return packed;  // one page's search result: nobody else will ask
  std::lock_guard guard(pack_mutex);
  std::erase_if(packs, [](const PackEntry& e) { return e.source.expired(); });
  if (packs.size() >= kPackEntries) packs.erase(packs.begin());
  packs.push_back({source, source.get(), packed});
  return packed;
}

std::shared_ptr<const std::string> RenderedScript::Json() const {
  std::call_once(json_once_, [this] {
    std::string escaped;
    // Reserves one eighth more than the raw text, since escaping only grows it: 32768 bytes
    // reserve 36864.
    escaped.reserve(raw_->size() + raw_->size() / 8);
    AppendJsonEscaped(escaped, *raw_);
    json_ = std::make_shared<const std::string>(std::move(escaped));
  });
  return json_;
}

std::shared_ptr<const RenderedScript> RenderShared(const std::shared_ptr<const std::string>& source,
                                                   const std::string& id, const MarkerResolver& resolve) {
  // A script only one control holds (one session's search result) is
  // rendered for this answer alone and would only crowd the cache.
  if (source.use_count() <= 1) return std::make_shared<const RenderedScript>(ReplaceMarkers(*source, resolve));
  {
    std::lock_guard guard(cache_mutex);
    // An entry matches only for the same source and the same element id, so one source rendered
    // for two ids takes two entries.
    for (const auto& e : cache)
      if (e.source_address == source.get() && e.id == id && e.source.lock() == source) return e.rendered;
  }
  auto rendered = std::make_shared<const RenderedScript>(ReplaceMarkers(*source, resolve));
  std::lock_guard guard(cache_mutex);
  std::erase_if(cache, [](const CacheEntry& e) { return e.source.expired(); });
  // Expired entries are removed first; if the cache is still full, the oldest entry, at the front,
  // is dropped, so at most 8 are kept.
  if (cache.size() >= kCacheEntries) cache.erase(cache.begin());
  cache.push_back({source, source.get(), id, rendered});
  return rendered;
}

PieceCollector::PieceCollector() : previous_(active_collector) {
  // Placeholders take the form marker, index, "@@": the fourth script referenced appears as the
  // marker followed by "3@@".
  marker_ = "@@IWPIECE" + NewToken() + "#";
  active_collector = this;
}

PieceCollector::~PieceCollector() { active_collector = previous_; }

PieceCollector* PieceCollector::Active() { return active_collector; }

void PieceCollector::Reference(std::string& out, std::shared_ptr<const RenderedScript> script) {
  out += marker_;
  out += std::to_string(scripts_.size());
  out += "@@";
  scripts_.push_back(std::move(script));
}

Pieces PieceCollector::Split(std::string text, bool json) const {
  Pieces pieces;
  if (scripts_.empty()) {
    pieces.push_back(std::make_shared<const std::string>(std::move(text)));
    return pieces;
  }
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(marker_, pos);
    if (at == std::string::npos) break;
    std::size_t number_start = at + marker_.size();
    std::size_t end = text.find("@@", number_start);
    // The digits between the marker and the next "@@" index scripts_, which Reference filled in
    // the same order.
    const std::size_t index = std::stoul(text.substr(number_start, end - number_start));
    pieces.push_back(std::make_shared<const std::string>(text.substr(pos, at - pos)));
    pieces.push_back(json ? scripts_.at(index)->Json() : scripts_.at(index)->Raw());
    pos = end + 2;
  }
  // This is the text after the last placeholder, possibly empty: "A", a placeholder and "B" become
  // the pieces "A", the script and "B".
  pieces.push_back(std::make_shared<const std::string>(text.substr(pos)));
  return pieces;
}

std::string JoinPieces(const Pieces& pieces) {
  std::size_t size = 0;
  // The sizes are summed first so that the result is allocated once.
  for (const auto& p : pieces) size += p->size();
  std::string out;
  out.reserve(size);
  for (const auto& p : pieces) out += *p;
  return out;
}

}  // namespace web
