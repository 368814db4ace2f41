// Private to the server: Boost.Beast's synchronous stream concepts over a
// net::Stream. Included only by .cpp files of this folder.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/net/stream.h"

namespace zivudez::http::internal {

// SyncReadStream and SyncWriteStream over a net::Stream. Beast sees an
// error_code; the base::Error behind it (a timeout, the context's end, a
// transport failure) is kept for the server to report.
class BeastStream {
 public:
  explicit BeastStream(net::Stream& stream) : stream_(stream) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    error_ = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = stream_.Read(b.data(), b.size());
      if (!got) {
        Fail(got.error(), ec);
        return 0;
      }
      if (*got == 0) ec = boost::asio::error::eof;
      return *got;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }

  // Gathers the buffers (up to a bound) into one write, so a header and a
  // short body leave in one segment.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    error_ = {};
    scratch_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (scratch_.empty() && b.size() >= kGather) {
        auto put = stream_.Write(b.data(), b.size());
        if (!put) {
          Fail(put.error(), ec);
          return 0;
        }
        return *put;
      }
      size_t take = std::min(b.size(), kGather - scratch_.size());
      scratch_.append(static_cast<const char*>(b.data()), take);
      if (scratch_.size() >= kGather) break;
    }
    if (scratch_.empty()) return 0;
    auto put = stream_.Write(scratch_.data(), scratch_.size());
    if (!put) {
      Fail(put.error(), ec);
      return 0;
    }
    return *put;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // The failure behind the last operation's error_code, or an empty error.
  const base::Error& error() const { return error_; }
  net::Stream& stream() { return stream_; }

 private:
  static constexpr size_t kGather = 16384;

  // The throwing forms the stream concepts also ask for.
  template <class Op>
  static size_t OrThrow(Op op) {
    boost::system::error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  void Fail(const base::Error& err, boost::system::error_code& ec) {
    error_ = err;
    if (err.Is(net::ErrIOTimeout) || err.kind() == base::Kind::kTimeout)
      ec = boost::asio::error::timed_out;
    else if (err.Is(net::ErrClosed) || err.kind() == base::Kind::kCanceled)
      ec = boost::asio::error::operation_aborted;
    else
      ec = boost::asio::error::connection_reset;
  }

  net::Stream& stream_;
  base::Error error_;
  std::string scratch_;
};

}  // namespace zivudez::http::internal
