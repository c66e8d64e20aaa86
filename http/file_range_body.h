// A body that is a byte range of an open file. The connection sends it with
// sendfile(2), so the bytes never pass through our memory; the writer below
// serves any other serializer with pread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace http {

struct FileRangeBody {
  struct value_type {
    std::shared_ptr<util::UniqueFd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body), offset_(body.offset), remaining_(body.length) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (remaining_ == 0) return boost::none;
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 64 * 1024)));
      ssize_t n;
      do {
        n = ::pread(body_.file->get(), buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // A file that shrank under us cannot keep the promised length.
        ec = n < 0 ? boost::beast::error_code(errno, boost::system::system_category())
                   : boost::beast::error_code(boost::asio::error::eof);
        return boost::none;
      }
      offset_ += static_cast<std::uint64_t>(n);
      remaining_ -= static_cast<std::uint64_t>(n);
      return {{boost::asio::const_buffer(buffer_.data(), static_cast<std::size_t>(n)), remaining_ > 0}};
    }

   private:
    const value_type& body_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    std::vector<char> buffer_;
  };
};

}  // namespace http
