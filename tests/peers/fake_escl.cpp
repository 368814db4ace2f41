/*
 * Runs a scripted eSCL scanner over HTTP or HTTPS on loopback for tests. An accept thread gives
 * each connection a thread of its own, which reads one request, then records it and takes its
 * answer from the script under a single lock, and writes that answer with the lock released. The
 * mutex guards the script, the request log and the stop and release flags; the condition variable
 * wakes tests waiting on the log and pages held back. A test sets its script before the client
 * asks, since answers are picked when a request arrives.
 */
#include "tests/peers/fake_escl.h"

#include <zlib.h>

#include <cstdlib>

#include "platform/base/strings.h"
#include "platform/net/stream.h"

namespace zivudez::peers {
namespace {

// Checked before each read, so a head without its blank line can grow to about twice this, one
// more 64 KiB read, before the connection is dropped.
constexpr size_t kMaxHead = 64 << 10;
// Compared with the declared length before the body is read; a request over it is dropped
// unanswered and does not reach the log.
constexpr size_t kMaxBody = 1 << 20;

const char kNamespaces[] =
    "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";

std::string CapabilitiesDocument() {
  const std::string profile =
      "<scan:SettingProfiles><scan:SettingProfile>"
      "<scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>"
      "<scan:DocumentFormats><pwg:DocumentFormat>image/png</pwg:DocumentFormat>"
      "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
      "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt></scan:DocumentFormats>"
      "<scan:SupportedResolutions><scan:DiscreteResolutions>"
      "<scan:DiscreteResolution><scan:XResolution>75</scan:XResolution><scan:YResolution>75</scan:YResolution>"
      "</scan:DiscreteResolution>"
      "<scan:DiscreteResolution><scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>"
      "</scan:DiscreteResolution>"
      "</scan:DiscreteResolutions></scan:SupportedResolutions>"
      "</scan:SettingProfile></scan:SettingProfiles>";
  // Shared by the platen and the feeder. eSCL counts in 1/300 inch, so the largest area is 8.5 by
  // about 11.7 inches.
  const std::string caps = "<scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>2550</scan:MaxWidth>"
                           "<scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>3508</scan:MaxHeight>"
                           "<scan:MaxScanRegions>1</scan:MaxScanRegions>" +
                           profile;
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScannerCapabilities ") + kNamespaces +
         "><pwg:Version>2.6</pwg:Version><pwg:MakeAndModel>Scripted eSCL Scanner</pwg:MakeAndModel>"
         "<pwg:SerialNumber>0001</pwg:SerialNumber>"
         "<scan:UUID>4509a320-00a0-008f-00b6-002507510eca</scan:UUID>"
         "<scan:Platen><scan:PlatenInputCaps>" +
         caps +
         "</scan:PlatenInputCaps></scan:Platen>"
         "<scan:Adf><scan:AdfSimplexInputCaps>" +
         caps + "</scan:AdfSimplexInputCaps></scan:Adf></scan:ScannerCapabilities>\n";
}

std::string Status() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScannerStatus ") + kNamespaces +
         "><pwg:Version>2.6</pwg:Version><pwg:State>Idle</pwg:State></scan:ScannerStatus>\n";
}

// `length` is passed apart from the body so that a long page can be announced first and streamed
// after. `extra` must be whole header lines, each ending in CRLF, as the blank line follows it
// directly. With `close` false no Connection header is sent, which in HTTP/1.1 leaves the
// connection open.
std::string Head(int status, const std::string& type, uint64_t length, const std::string& extra = "",
                 bool close = true) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + (close ? "\r\nConnection: close\r\n" : "\r\n") + extra +
         "\r\n";
}

void PutBE32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// PNG's length field counts the data alone, while the CRC covers type and data, hence the joined
// `body`. Empty data still gives a 12-byte chunk.
void Chunk(std::string& png, const char* type, const std::string& data) {
  PutBE32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  PutBE32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

base::Result<std::unique_ptr<FakeEscl>> FakeEscl::Start(Config config) {
  std::unique_ptr<FakeEscl> s(new FakeEscl());
  ZV_TRY(s->listener_.Open(config.cert_file, config.key_file));
  // Set before any thread starts and only read afterwards, so connection threads use it without
  // the lock.
  s->config_ = std::move(config);
  s->accept_ = std::thread([raw = s.get()] { raw->Serve(); });
  return s;
}

FakeEscl::~FakeEscl() {
  {
    // The flag is set under the lock so that a held page cannot miss it between testing and
    // sleeping. The lock is dropped before the joins, because connection threads need it to
    // finish. The accept thread is joined first: after that `conns_` no longer grows and can be
    // walked unlocked.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  listener_.Stop();
  if (accept_.joinable()) accept_.join();
  for (std::thread& t : conns_) t.join();
}

std::string FakeEscl::Uri(const std::string& base) const {
  return std::string(listener_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + base;
}

void FakeEscl::Plan(EsclJob job) {
  std::lock_guard lock(mu_);
  plan_ = std::move(job);
  next_page_ = 0;
}

void FakeEscl::Capabilities(std::optional<EsclPage> answer) {
  std::lock_guard lock(mu_);
  // An empty value brings back the built-in capabilities document.
  capabilities_ = std::move(answer);
}

void FakeEscl::Release() {
  {
    std::lock_guard lock(mu_);
    // Stays set: pages marked `hold` that are asked for later go out at once.
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<EsclRequest> FakeEscl::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeEscl::Count(const std::string& method, const std::string& suffix) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // The suffix is compared with the whole target, query string included.
  for (const EsclRequest& r : requests_) n += r.method == method && base::HasSuffix(r.target, suffix);
  return n;
}

bool FakeEscl::WaitFor(const std::function<bool(const std::vector<EsclRequest>&)>& ready,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // `ready` runs with the mutex held, so it must not call Requests or Count, which lock it too. On
  // timeout the result is its final verdict.
  return cv_.wait_for(lock, timeout, [&] { return ready(requests_); });
}

void FakeEscl::Serve() {
  while (std::unique_ptr<net::Stream> conn = listener_.Accept()) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    conns_.emplace_back([this, c = std::move(conn)]() mutable { Converse(std::move(c)); });
  }
}

void FakeEscl::Converse(std::unique_ptr<net::Stream> conn) {
  const bool tls = listener_.tls();
  // Done on the connection's own thread, so a slow handshake does not hold up other clients.
  if (tls && !(conn = listener_.Handshake(std::move(conn)))) return;
  // One request per connection: every answer but a keep_open page's says
  // Connection: close.
  std::string data;
  char buf[65536];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    base::Result<size_t> n = conn->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    data.append(buf, *n);
  }
  EsclRequest req;
  req.tls = tls;
  req.head = data.substr(0, head_end);
  // What was read past the blank line is already the start of the body.
  data.erase(0, head_end + 4);
  const std::string line = req.head.substr(0, req.head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t length = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
  if (length > kMaxBody) return;
  while (data.size() < length) {
    base::Result<size_t> n = conn->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    data.append(buf, *n);
  }
  req.body = data.substr(0, length);
  size_t index;
  Planned planned;
  {
    // Logging and planning share one lock hold, so pages are dealt out in the order of the log.
    // `index` is kept because a reference would dangle once the vector grows.
    std::lock_guard lock(mu_);
    index = requests_.size();
    requests_.push_back(req);
    planned = PlanFor(req);
  }
  // Comes before the answer, so a test can wait for the request of a held page and then release
  // it.
  cv_.notify_all();
  bool keep_open = false;
  const bool answered = Answer(*conn, req, planned, &keep_open);
  if (keep_open) {
    // Whatever the client does next, until it closes: a read that ends
    // other than by the fake's own stop, or a write it cut short.
    while (answered) {
      base::Result<size_t> n = conn->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    // An error here means the fake itself is stopping, which must not be logged as the client
    // closing.
    if (!listener_.context().Err()) {
      std::lock_guard lock(mu_);
      requests_[index].client_closed = true;
    }
    cv_.notify_all();
  } else if (answered) {
    (void)conn->CloseWrite();
  }
  conn->Close();
}

namespace {

// The base of `target` among `bases`, or null.
const std::string* BaseOf(const std::vector<std::string>& bases, const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const std::string* base = nullptr;
  for (const std::string& b : bases) {
    // The added slash keeps "/eSCL2/x" from matching the base "/eSCL". If several bases match, the
    // last one wins.
    if (base::HasPrefix(path, b + "/")) base = &b;
  }
  return base;
}

bool IsNextDocument(const std::string& method, const std::string& rest) {
  return method == "GET" && base::HasPrefix(rest, "/ScanJobs/") && base::HasSuffix(rest, "/NextDocument");
}

}  // namespace

// Called with the mutex held, so it must not lock. It copies what Answer needs, which then runs
// unlocked.
FakeEscl::Planned FakeEscl::PlanFor(const EsclRequest& req) {
  Planned planned;
  const std::string* base = BaseOf(config_.bases, req.target);
  if (base == nullptr) return planned;
  const std::string rest = req.target.substr(0, req.target.find('?')).substr(base->size());
  if (req.method == "GET" && rest == "/ScannerCapabilities") {
    planned.page = capabilities_;
  } else if (req.method == "POST" && rest == "/ScanJobs") {
    planned.job_status = plan_.status;
    ++jobs_;
    // A new job starts again from the first page. The job number goes up even when the scripted
    // status is a refusal.
    next_page_ = 0;
    planned.job_location = plan_.location ? *plan_.location : Uri(*base) + "/ScanJobs/" + std::to_string(jobs_);
  } else if (IsNextDocument(req.method, rest)) {
    // With two pages scripted, the first two requests get them and the third gets `then` if set,
    // otherwise this 404, eSCL's sign that no pages are left. The job number in the target is not
    // looked at.
    EsclPage page;
    page.status = 404;
    page.content_type = "text/plain";
    if (next_page_ < plan_.pages.size()) {
      page = plan_.pages[next_page_++];
    } else if (plan_.then) {
      page = *plan_.then;
    }
    planned.page = std::move(page);
  }
  return planned;
}

bool FakeEscl::Answer(net::Stream& conn, const EsclRequest& req, const Planned& planned, bool* keep_open) {
  const std::string* base = BaseOf(config_.bases, req.target);
  auto send = [&](int status, const std::string& type, const std::string& body, const std::string& extra = "") {
    return conn.WriteAll(Head(status, type, body.size(), extra) + body).has_value();
  };
  if (base == nullptr) return send(404, "text/plain", "no such base\n");
  const std::string rest = req.target.substr(0, req.target.find('?')).substr(base->size());
  if (req.method == "GET" && rest == "/ScannerCapabilities") {
    if (planned.page) {
      *keep_open = planned.page->keep_open;
      return SendPage(conn, *planned.page);
    }
    return send(200, "text/xml", CapabilitiesDocument());
  }
  if (req.method == "GET" && rest == "/ScannerStatus") return send(200, "text/xml", Status());
  if (req.method == "POST" && rest == "/ScanJobs") {
    return send(planned.job_status, "text/plain", "",
                planned.job_location.empty() ? "" : "Location: " + planned.job_location + "\r\n");
  }
  // PlanFor fills `page` under this same test, which makes the dereference valid; the two must
  // change together.
  if (IsNextDocument(req.method, rest)) {
    *keep_open = planned.page->keep_open;
    return SendPage(conn, *planned.page);
  }
  if (req.method == "DELETE" && base::HasPrefix(rest, "/ScanJobs/")) return send(200, "text/plain", "");
  return send(404, "text/plain", "not found\n");
}

bool FakeEscl::SendPage(net::Stream& conn, const EsclPage& page) {
  if (page.hold) {
    std::unique_lock lock(mu_);
    // Waits before even the head is sent. Without `stopping_` in the condition, the destructor
    // would wait forever for a page nobody released.
    cv_.wait(lock, [&] { return released_ || stopping_; });
    if (stopping_) return false;
  }
  const bool close = !page.keep_open;
  if (page.status != 200) {
    return conn.WriteAll(Head(page.status, "text/plain", page.body.size(), page.headers, close) + page.body)
        .has_value();
  }
  // A `size` above the body's is made up with zeros: a 500-byte body with size 100000 is followed
  // by 65536 and then 33964 zero bytes. A smaller `size` is raised to the body's length.
  const uint64_t size = std::max<uint64_t>(page.size, page.body.size());
  if (!conn.WriteAll(Head(200, page.content_type, size, page.headers, close) + page.body)) return false;
  const std::string zeros(1 << 16, '\0');
  for (uint64_t left = size - page.body.size(); left > 0;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    if (!conn.WriteAll(std::string_view(zeros.data(), k))) return false;
    left -= k;
  }
  return true;
}

// Draws a checkerboard of 8-pixel squares: pixel (8,0) is light, (0,0) and (8,8) are dark. Each
// row is a filter byte and three bytes a pixel, so 16 by 16 gives 784 bytes before compression.
std::string FakeEscl::TestPNG(int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      const char v = static_cast<char>(((x / 8 + y / 8) % 2) ? 0xE0 : 0x20);
      raw.append(3, v);
    }
  }
  // An upper bound for the buffer; compress replaces it with the real length, to which the string
  // is then cut.
  uLongf packed_len = compressBound(raw.size());
  std::string packed(packed_len, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  packed.resize(packed_len);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(width));
  PutBE32(ihdr, static_cast<uint32_t>(height));
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace zivudez::peers
