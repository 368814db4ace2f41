// The ICAP answer reader on arbitrary bytes, delivered in pieces whose size
// the first byte picks. It must never read past its 16 KiB cap, and it may
// call an answer clean only when a 204 status line was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/antivirus/icap_reply.h"
#include "platform/net/stream.h"

namespace {

class BytesStream final : public zivudez::net::Stream {
 public:
  BytesStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  zivudez::base::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  zivudez::base::Result<size_t> Write(const void*, size_t n) override { return n; }
  void SetReadDeadline(std::optional<zivudez::base::TimePoint>) override {}
  void SetWriteDeadline(std::optional<zivudez::base::TimePoint>) override {}
  void SetContext(zivudez::base::Context) override {}
  zivudez::base::Status CloseWrite() override { return zivudez::base::Ok(); }
  void Shutdown() override {}
  void Close() override {}
  int fd() const override { return -1; }
  std::string LocalAddress() const override { return ""; }
  std::string RemoteAddress() const override { return ""; }
  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  BytesStream stream(in, size_t{data[0]} + 1);
  const zivudez::base::Status verdict = zivudez::antivirus::ReadICAPVerdict(stream);
  if (stream.consumed() > 16384) std::abort();
  if (verdict && in.find(" 204") == std::string_view::npos && in.find("\t204") == std::string_view::npos) std::abort();
  return 0;
}
