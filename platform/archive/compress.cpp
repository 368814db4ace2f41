#include "platform/archive/compress.h"

#include <lzma.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace zivudez::archive {

const base::Error ErrGzipHeader = base::Error::Sentinel("gzip: invalid header");
const base::Error ErrXzDictionary = base::Error::Sentinel("xz: dictionary exceeds limit");

namespace {
constexpr size_t kInputBuffer = 64 * 1024;
}  // namespace

// ---------------------------------------------------------------- gzip

struct GzipReader::State {
  Reader& source;
  z_stream z{};
  bool initialised = false;
  bool source_ended = false;
  bool finished = false;  // the last member ended and nothing follows
  bool member_done = false;
  std::array<unsigned char, kInputBuffer> in{};

  explicit State(Reader& src) : source(src) {}
  ~State() {
    if (initialised) inflateEnd(&z);
  }

  base::Status Fill() {
    if (z.avail_in > 0 || source_ended) return base::Ok();
    ZV_ASSIGN(size_t got, source.Read(in.data(), in.size()));
    if (got == 0) source_ended = true;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    return base::Ok();
  }

  base::Error ZError(int rc) const {
    const char* msg = z.msg ? z.msg : zError(rc);
    return base::Error::New(std::string("gzip: ") + msg);
  }
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::~GzipReader() = default;

base::Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& source) {
  auto st = std::make_unique<State>(source);
  if (inflateInit2(&st->z, 15 + 16) != Z_OK) return base::Error::New("gzip: cannot initialise decoder");
  st->initialised = true;
  // The magic bytes must be there before anything is decoded; a short read
  // may deliver them one at a time.
  size_t have = 0;
  while (have < 2) {
    ZV_ASSIGN(size_t got, source.Read(st->in.data() + have, st->in.size() - have));
    if (got == 0) return ErrGzipHeader;
    have += got;
  }
  if (st->in[0] != 0x1f || st->in[1] != 0x8b) return ErrGzipHeader;
  st->z.next_in = st->in.data();
  st->z.avail_in = static_cast<uInt>(have);
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(st)));
}

base::Result<size_t> GzipReader::Read(void* buf, size_t n) {
  State& s = *state_;
  if (n == 0 || s.finished) return size_t{0};
  s.z.next_out = static_cast<unsigned char*>(buf);
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
  while (true) {
    if (s.member_done) {
      // Another member may follow; anything else after a member is corrupt.
      ZV_TRY(s.Fill());
      if (s.z.avail_in == 0) {
        s.finished = true;
        return size_t{0};
      }
      if (s.z.next_in[0] != 0x1f) return ErrGzipHeader;
      inflateReset(&s.z);
      s.member_done = false;
    }
    ZV_TRY(s.Fill());
    if (s.z.avail_in == 0 && s.source_ended) return ErrTruncated;
    uInt before = s.z.avail_out;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t produced = before - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.member_done = true;
      if (produced > 0) return produced;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return s.ZError(rc);
    if (produced > 0) return produced;
  }
}

// ---------------------------------------------------------------- xz

struct XzReader::State {
  Reader& source;
  lzma_stream z = LZMA_STREAM_INIT;
  bool source_ended = false;
  bool finished = false;
  std::array<uint8_t, kInputBuffer> in{};

  explicit State(Reader& src) : source(src) {}
  ~State() { lzma_end(&z); }
};

XzReader::XzReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
XzReader::~XzReader() = default;

base::Result<std::unique_ptr<XzReader>> XzReader::Open(Reader& source, uint64_t max_dictionary) {
  // The decoder's memory need is the dictionary plus a small fixed part; a
  // memory limit of exactly what an LZMA2 decoder with the largest allowed
  // dictionary needs, plus room for the stream and BCJ filters, refuses any
  // larger dictionary. Dictionary sizes in xz headers are 2^n or 3*2^(n-1),
  // so the slack cannot let the next larger size through for any limit of
  // 1 MiB and above.
  lzma_options_lzma opts{};
  opts.dict_size = static_cast<uint32_t>(std::min<uint64_t>(max_dictionary, UINT32_MAX));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint64_t need = lzma_raw_decoder_memusage(filters);
  if (need == UINT64_MAX) return base::Error::New("xz: cannot size decoder");
  uint64_t memlimit = need + 64 * 1024;
  auto st = std::make_unique<State>(source);
  if (lzma_stream_decoder(&st->z, memlimit, LZMA_CONCATENATED) != LZMA_OK)
    return base::Error::New("xz: cannot initialise decoder");
  return std::unique_ptr<XzReader>(new XzReader(std::move(st)));
}

base::Result<size_t> XzReader::Read(void* buf, size_t n) {
  State& s = *state_;
  if (n == 0 || s.finished) return size_t{0};
  s.z.next_out = static_cast<uint8_t*>(buf);
  s.z.avail_out = n;
  while (true) {
    if (s.z.avail_in == 0 && !s.source_ended) {
      ZV_ASSIGN(size_t got, s.source.Read(s.in.data(), s.in.size()));
      if (got == 0) s.source_ended = true;
      s.z.next_in = s.in.data();
      s.z.avail_in = got;
    }
    size_t before = s.z.avail_out;
    lzma_ret rc = lzma_code(&s.z, s.source_ended ? LZMA_FINISH : LZMA_RUN);
    size_t produced = before - s.z.avail_out;
    switch (rc) {
      case LZMA_OK:
        break;
      case LZMA_STREAM_END:
        s.finished = true;
        return produced;
      case LZMA_MEMLIMIT_ERROR:
        return ErrXzDictionary;
      case LZMA_FORMAT_ERROR:
        return base::Error::New("xz: invalid header");
      case LZMA_BUF_ERROR:
        if (produced > 0) return produced;
        return ErrTruncated;
      case LZMA_DATA_ERROR:
        return base::Error::New("xz: corrupt data");
      case LZMA_OPTIONS_ERROR:
        return base::Error::New("xz: unsupported options");
      default:
        return base::Error::New("xz: decoder error");
    }
    if (produced > 0) return produced;
  }
}

}  // namespace zivudez::archive
