// Large scripts that many pages share (the full standards list) are made
// ready once, markers replaced and escaped for event replies, and answers
// refer to them instead of copying them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/escape.h"

namespace web {

using Pieces = std::vector<std::shared_ptr<const std::string>>;

// A shared script with its markers replaced for one element id.
class RenderedScript {
 public:
  explicit RenderedScript(std::string raw) : raw_(std::make_shared<const std::string>(std::move(raw))) {}
  const std::shared_ptr<const std::string>& Raw() const { return raw_; }
  // The same text escaped for a JSON string, made on first use.
  std::shared_ptr<const std::string> Json() const;

 private:
  std::shared_ptr<const std::string> raw_;
  mutable std::once_flag json_once_;
  mutable std::shared_ptr<const std::string> json_;
};

// The rendered form of source for element id, shared while source lives.
std::shared_ptr<const RenderedScript> RenderShared(const std::shared_ptr<const std::string>& source,
                                                   const std::string& id, const MarkerResolver& resolve);

// Scripts at least this long are shared rather than copied into answers.
constexpr std::size_t kSharedScriptSize = 32 * 1024;

// A large script as a page keeps it between requests: compressed, since a
// session is kept for half an hour and its last search result with it.
class PackedScript {
 public:
  // The text again: the original while anybody still holds it, else unpacked.
  std::shared_ptr<const std::string> Unpack() const;
  std::size_t packed_size() const { return bytes_.size(); }

 private:
  friend std::shared_ptr<const PackedScript> Pack(const std::shared_ptr<const std::string>& source);
  std::weak_ptr<const std::string> source_;
  std::string bytes_;
  std::size_t size_ = 0;
};

// Packing costs the request some 5 ms a MiB; a larger script is a search
// through most of a large table, which pages searching alike share only
// while it is kept as it is.
constexpr std::size_t kMaxPackedScriptSize = 4u * 1024 * 1024;

// Packs source once however many pages hold it (the full list of a version).
std::shared_ptr<const PackedScript> Pack(const std::shared_ptr<const std::string>& source);

// Collects the shared scripts of one rendering on this thread; the text
// holds a placeholder for each, replaced when the answer is put together.
class PieceCollector {
 public:
  PieceCollector();
  ~PieceCollector();
  PieceCollector(const PieceCollector&) = delete;
  PieceCollector& operator=(const PieceCollector&) = delete;

  static PieceCollector* Active();
  void Reference(std::string& out, std::shared_ptr<const RenderedScript> script);
  // The text cut at the placeholders, with each script put in, raw or
  // escaped for JSON.
  Pieces Split(std::string text, bool json) const;

 private:
  PieceCollector* previous_;
  std::string marker_;
  std::vector<std::shared_ptr<const RenderedScript>> scripts_;
};

std::string JoinPieces(const Pieces& pieces);

}  // namespace web
