// A body made of shared pieces of text, written one after the other. A large
// piece that many answers share (a page's script) is sent without copying.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct PiecesBody {
  using value_type = std::vector<std::shared_ptr<const std::string>>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p->size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      while (next_ < pieces_.size() && pieces_[next_]->empty()) ++next_;
      if (next_ >= pieces_.size()) return boost::none;
      const std::string& piece = *pieces_[next_++];
      return {{boost::asio::const_buffer(piece.data(), piece.size()), next_ < pieces_.size()}};
    }

   private:
    const value_type& pieces_;
    std::size_t next_ = 0;
  };
};

}  // namespace http
