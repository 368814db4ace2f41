// A stream over fixed bytes, for fuzz targets and tests: reads hand the
// bytes out in pieces of a chosen size, then end; writes are swallowed, or
// each kept apart in `*writes` when that is set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/stream.h"

namespace zivudez::net {

class BytesStream final : public Stream {
 public:
  BytesStream(std::string_view data, size_t piece) : data_(data), piece_(std::max<size_t>(1, piece)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    if (writes) writes->emplace_back(static_cast<const char*>(buf), n);
    return n;
  }
  void SetReadDeadline(std::optional<base::TimePoint>) override {}
  void SetWriteDeadline(std::optional<base::TimePoint>) override {}
  void SetContext(base::Context) override {}
  base::Status CloseWrite() override { return base::Ok(); }
  void Shutdown() override {}
  void Close() override {}
  int fd() const override { return -1; }
  std::string LocalAddress() const override { return ""; }
  std::string RemoteAddress() const override { return ""; }
  size_t consumed() const { return pos_; }
  std::vector<std::string>* writes = nullptr;

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace zivudez::net
