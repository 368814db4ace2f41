// The direct delivery against loopback peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "internal/backend/backend.h"
#include "platform/ipp/ipp.h"
#include "platform/net/dial.h"
#include "tests/peers/fake_printer.h"
#include "tests/peers/ippeveprinter.h"
#include "tests/peers/tls_ca.h"
#include "tests/support/free_port.h"

namespace zivudez::backend {
namespace {

using namespace std::chrono_literals;

// Sends spool documents to printers on loopback and checks the result against what the peer got.
// Helpers build the pieces: a temporary spool file, a printer record, a job, and a peer that is a
// bare TCP listener, a scripted IPP printer or a real ippeveprinter process. A test hands them to
// Deliver, Send, Probe or a Direct object and compares state, detail and remote id. Peer threads
// write into strings owned by the test, so a test joins the thread before it reads them. The later
// tests use Direct, which remembers a printer's last answer and calls back when it is ready.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& data) {
    // mkstemp writes the generated suffix over the X's in place, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zivudez-direct-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Taken after mkstemp, when tmpl holds the real name; before the call it would still be the
    // bare template, and the destructor would unlink the wrong path.
    path = tmpl;
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

// A loopback TCP listener; the port is chosen by the system.
struct Listener {
  // Opened by the member initialiser, which runs before the constructor body, so the body can
  // already bind it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    // The zeroed sin_port asks the kernel for a free port. getsockname later overwrites this
    // structure with the bound address, which is the one place where the chosen port can be read.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The kernel reports the port in network byte order, while uri() prints it as an ordinary
    // number.
    port = ntohs(sa.sin_port);
  }
  // A test that closes the listener early must leave -1 in fd. Closing -1 merely fails, but
  // closing the old number twice could hit a descriptor opened since by another thread.
  ~Listener() { ::close(fd); }
  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port); }
};

// Reads connection `c` to its end into `received`, and closes it.
void ReadToEnd(int c, std::string* received) {
  char buf[65536];
  // read gives 0 at the peer's orderly close and -1 on an error, and both end the loop. A failed
  // accept passed in as -1 therefore returns at once with nothing received.
  ssize_t n;
  while ((n = ::read(c, buf, sizeof buf)) > 0) received->append(buf, static_cast<size_t>(n));
  ::close(c);
}

// A printer on `listener` that takes one connection and reads it to its
// end into `received`.
std::thread Receive(const Listener& listener, std::string* received) {
  // The thread keeps a reference to the listener and a pointer to the string, so both must outlive
  // it. It ends only when the sender closes the connection or accept fails; join it before looking
  // at the string.
  return std::thread([&listener, received] { ReadToEnd(::accept(listener.fd, nullptr, nullptr), received); });
}

// The format matches the one JobOf sets, so a plain JobOf job fits this printer without changes.
queue::Printer SocketPrinter(const std::string& uri) {
  queue::Printer p;
  p.id = "p";
  p.name = "raw";
  p.uri = uri;
  p.formats = {"application/octet-stream"};
  return p;
}

// The size is stated separately from the spool file, so a caller passes the document's real
// length. The id "j" is what the journal test later expects to see noted.
queue::Job JobOf(size_t size) {
  queue::Job j;
  j.id = "j";
  j.owner = "alice@example.com";
  j.title = "report";
  j.format = "application/octet-stream";
  j.size = static_cast<int64_t>(size);
  return j;
}

TEST(DirectSocket, DeliversTheExactBytes) {
  // 3145745 bytes: the odd 17 at the end leaves a short last block, whatever power of two the
  // sender reads or writes by.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The values start 7, 138, 13 (269 less 256). As 131 is odd, each run of 256 bytes holds every
  // byte value once, zero and the line-end characters included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  TempFile doc(data);
  Listener printer;
  std::string received;
  std::thread peer = Receive(printer, &received);
  auto r = Deliver(base::Background(), SocketPrinter(printer.uri()), JobOf(data.size()), doc.path);
  // The join returns once the sender has closed its side, and only then is the received string
  // complete and free to read here.
  peer.join();
  EXPECT_EQ(r.state, "submitted");
  EXPECT_EQ(r.detail, "document transferred; physical printing is not confirmed");
  EXPECT_TRUE(r.remote_id.empty());
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
  // binary data.
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

// A port written with leading zeros passes validation and must reach the
// same port.
TEST(DirectSocket, PortWithLeadingZeros) {
  TempFile doc("leading zeros");
  Listener printer;
  std::string received;
  std::thread peer = Receive(printer, &received);
  const queue::Printer p = SocketPrinter("socket://127.0.0.1:000" + std::to_string(printer.port));
  ASSERT_TRUE(Validate(p));
  auto r = Deliver(base::Background(), p, JobOf(13), doc.path);
  // On Linux a shutdown of a listening socket makes a blocked accept return an error. ReadToEnd
  // then gets -1 and stops, so the join below cannot hang when Deliver never connected.
  if (r.state != "submitted") ::shutdown(printer.fd, SHUT_RDWR);  // frees the peer thread
  peer.join();
  EXPECT_EQ(r.state, "submitted") << r.detail;
  EXPECT_EQ(received, "leading zeros");
}

// The peer accepts and then never reads, so the sender blocks once the buffers on both sides are
// full. Part of the document has left by then, which is why the result is "unknown" and not
// "queued".
TEST(DirectSocket, PrinterThatStopsReadingIsCutOff) {
  TempFile doc(std::string(64 * 1024 * 1024, 'x'));  // far more than the socket buffers hold
  Listener printer;
  int accepted = -1;
  // The thread writes the descriptor and the test reads it only after the join, so no lock is
  // needed.
  std::thread peer([&] { accepted = ::accept(printer.fd, nullptr, nullptr); });
  DirectOptions options;
  options.socket_io_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Deliver(base::Background(), SocketPrinter(printer.uri()), JobOf(64 << 20), doc.path, options);
  peer.join();
  ::close(accepted);
  EXPECT_EQ(r.state, "unknown");
  EXPECT_EQ(r.detail, "delivery interrupted; verify printer before resubmitting");
  // A loose bound on purpose: it tells a cut after 300 ms from a hang, without failing on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  // The caller's context cuts it the same way, earlier than the I/O limit.
  Listener second;
  std::thread peer2([&] { accepted = ::accept(second.fd, nullptr, nullptr); });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  r = Deliver(ctx, SocketPrinter(second.uri()), JobOf(64 << 20), doc.path);
  peer2.join();
  ::close(accepted);
  EXPECT_EQ(r.state, "unknown");
}

// Four ways to end with nothing sent. An absent printer leaves the job "queued", since a later try
// may succeed; a missing spool file or a scheme without a backend is "failed", since waiting does
// not change it.
TEST(DirectSocket, FailuresBeforeAnythingIsSent) {
  TempFile doc("data");
  int closed_port;
  {
    // The listener closes at the end of this block, which leaves a port number that was just free
    // and that nothing listens on, so a connection to it is refused.
    Listener gone;
    closed_port = gone.port;
  }
  // Not listening, or not resolved: nothing sent, the job waits for the
  // printer.
  auto r = Deliver(base::Background(), SocketPrinter("socket://127.0.0.1:" + std::to_string(closed_port)), JobOf(4),
                   doc.path);
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.detail, "printer unreachable; waiting to send");
  DirectOptions unresolved;
  // A resolver with no entries makes the name fail to resolve without asking the machine's own
  // DNS.
  unresolved.resolver = std::make_shared<net::StaticResolver>();
  r = Deliver(base::Background(), SocketPrinter("socket://printer.invalid:9100"), JobOf(4), doc.path, unresolved);
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.detail, "printer unreachable; waiting to send");

  // The address is well formed, so the missing file is what decides here: the detail names the
  // spool and not the printer.
  r = Deliver(base::Background(), SocketPrinter("socket://127.0.0.1:9100"), JobOf(4), "/nonexistent/spool.data");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.detail, "cannot open spool document");

  r = Deliver(base::Background(), SocketPrinter("lpd://127.0.0.1/q"), JobOf(4), doc.path);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.detail, "delivery backend unavailable");
}

// --- IPP ---------------------------------------------------------------

// g++ 12 at -O1 misreads the move of an integer ipp::Value through its
// variant as a read of an uninitialised collection.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

const char* const kAccepted = "IPP printer accepted document; physical printing is not confirmed";
// Stands for an exchange that broke off: the connection closed, the body ended early or the time
// ran out. kInvalid is for an HTTP answer that came whole but whose body cannot be taken as the
// reply to this request.
const char* const kTransport = "IPP transport failed; verify printer before resubmitting";
const char* const kInvalid = "invalid IPP response; acceptance is unconfirmed";

// Every byte value, in an order that shows a shifted or dropped block.
std::string Binary(size_t n) {
  std::string data(n, '\0');
  // The second term adds one for each 64 KiB block: byte 0 is 0 and byte 65536 is 1. Without it
  // the pattern would repeat every 256 bytes, and a lost or swapped block of 64 KiB would go
  // unnoticed.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  return data;
}

// With a non-empty ppd_id the media, sides and color of a job are expected to stay out of the
// Print-Job; the request tests pass "abc" to check that.
queue::Printer IPPPrinter(const std::string& uri, const std::string& ppd_id = "") {
  queue::Printer p;
  p.id = "p";
  p.name = "ipp";
  p.uri = uri;
  p.ppd_id = ppd_id;
  p.formats = {"application/octet-stream", "application/pdf"};
  return p;
}

// An empty string means that the option is not asked for, and no attribute is expected for it in
// the request.
queue::PrintOptions Options(std::string media, std::string sides, std::string color) {
  queue::PrintOptions o;
  o.media = std::move(media);
  o.sides = std::move(sides);
  o.color = std::move(color);
  return o;
}

peers::IppEveOptions Formats(std::string formats) {
  peers::IppEveOptions o;
  o.formats = std::move(formats);
  return o;
}

// An encoded IPP answer; `fill` adds groups after the operation group.
std::string IPPAnswer(uint16_t status, int32_t request_id = 1, const std::function<void(ipp::Message&)>& fill = {}) {
  ipp::Message m;
  m.version_major = 2;
  m.version_minor = 0;
  // The status goes into the same header field that holds the operation in a request, which is why
  // requests are checked through code as well.
  m.code = status;
  // The default of 1 is the id the backend puts in its requests. Another value makes the answer
  // look like a reply to something else.
  m.request_id = request_id;
  // IPP wants the operation group first, so it is added before fill runs and whatever fill adds
  // comes after it.
  m.AddOperationGroup("en");
  if (fill) fill(m);
  auto encoded = ipp::Encode(m);
  // An ASSERT cannot be used in a function that returns a value, so a failed encoding is recorded
  // here and an empty string goes back to the caller.
  EXPECT_TRUE(encoded);
  return encoded ? *encoded : "";
}

std::function<void(ipp::Message&)> JobId(int32_t id) {
  // The id is captured by value because the function object is run later, inside IPPAnswer, when
  // this call has long returned.
  return [id](ipp::Message& m) { m.AddGroup(ipp::GroupTag::kJob).Add("job-id", ipp::Value::Integer(id)); };
}

// A printer group of `count` texts of 30000 bytes each.
std::function<void(ipp::Message&)> Bulk(int count) {
  return [count](ipp::Message& m) {
    ipp::Group& g = m.AddGroup(ipp::GroupTag::kPrinter);
    // The count places an answer on either side of 1 MiB (1048576 bytes): 34 texts make 1020000
    // bytes and leave room for the names and tags, while 36 make 1080000 and are over by their
    // values alone.
    for (int i = 0; i < count; ++i) g.Add("x-bulk-" + std::to_string(i), ipp::Value::Text(std::string(30000, 'b')));
  };
}

TEST(DirectIPP, IppEvePrinterSpoolsTheExactDocument) {
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer);
  // ippeveprinter types an octet-stream document itself and refuses what it
  // cannot name; a declared PDF is spooled as it comes.
  const std::string data = "%PDF-1.7\n" + Binary(3 * 1024 * 1024 + 5);
  TempFile doc(data);
  queue::Job job = JobOf(data.size());
  job.format = "application/pdf";
  job.options.media = "iso_a4_210x297mm";
  job.options.sides = "one-sided";
  auto r = Deliver(base::Background(), IPPPrinter(printer->Uri()), job, doc.path);
  EXPECT_EQ(r.state, "submitted") << r.detail << "\n" << printer->Log();
  EXPECT_EQ(r.detail, kAccepted);
  ASSERT_FALSE(r.remote_id.empty());
  // The remote id is the printer's own job number, and it is used here to find the file that
  // belongs to this job.
  auto spooled = printer->Spooled(r.remote_id);
  ASSERT_TRUE(spooled) << spooled.error().message();
  EXPECT_TRUE(*spooled == data) << "spooled " << spooled->size() << " of " << data.size() << " bytes";
}

// The printer offers PDF only. The first job names another format, the second has the right format
// but a medium the printer does not know; both are definite refusals, so the job fails and carries
// no remote id.
TEST(DirectIPP, IppEvePrinterRefusals) {
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, Formats("application/pdf"));
  const std::string data = "%PDF-1.4\n%%EOF\n";
  TempFile doc(data);
  const struct {
    const char* name;
    std::string format;
    std::string media;
    const char* detail;
  } cases[] = {
      {"format", "image/png", "", "IPP rejected document: client-error-attributes-or-values-not-supported"},
      {"media", "application/pdf", "x_nonexistent_1x1mm",
       "IPP rejected document: client-error-attributes-or-values-not-supported"},
  };
  for (const auto& c : cases) {
    queue::Job job = JobOf(data.size());
    job.format = c.format;
    job.options.media = c.media;
    auto r = Deliver(base::Background(), IPPPrinter(printer->Uri()), job, doc.path);
    EXPECT_EQ(r.state, "failed") << c.name << ": " << r.detail;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.remote_id, "") << c.name;
  }
}

TEST(DirectIPP, IppsVerifiesCertificateAndHostName) {
  peers::TempDir dir;
  auto site = peers::NewCAAndCert(dir.path(), "Zivudez Test Printer CA", "printer",
                                  peers::CertFor("localhost", {"localhost"}));
  ASSERT_TRUE(site) << site.error().message();
  // Points into site, which has to stay alive as long as the pointer is used.
  const peers::IssuedCert* cert = &site->cert;
  // Two printers: one is given the certificate issued by the test CA, the other is started without
  // one and presents its own.
  std::unique_ptr<peers::IppEvePrinter> issued, self_signed;
  peers::IppEveOptions with_cert = Formats("application/pdf");
  with_cert.cert_file = cert->cert_file;
  with_cert.key_file = cert->key_file;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(issued, with_cert);
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(self_signed, Formats("application/pdf"), issued.get());

  auto resolver = std::make_shared<net::StaticResolver>();
  // Pins the name to the IPv4 loopback address, so the test does not depend on the machine's hosts
  // file or on an IPv6 entry for localhost.
  resolver->Add("localhost", {"127.0.0.1"});
  DirectOptions untrusted;
  untrusted.resolver = resolver;
  // Copied after the resolver is set, so the two option sets differ in the CA file alone and a
  // different outcome can only come from trust.
  DirectOptions trusted = untrusted;
  trusted.ca_files = {site->ca->cert_file()};

  const std::string data = "%PDF-1.7\n" + Binary(200000);
  TempFile doc(data);
  queue::Job job = JobOf(data.size());
  job.format = "application/pdf";
  // Each failing case lacks something the last one has: an issued certificate, trust in its CA, or
  // a matching name. In the fourth the chain is good, but the certificate is for "localhost" and
  // the address dialled is 127.0.0.1.
  const struct {
    const char* name;
    std::string uri;
    // A reference into the two option sets above, which outlive the table.
    const DirectOptions& options;
    const char* state;
  } cases[] = {
      {"self-signed", self_signed->Uri("ipps", "localhost"), untrusted, "failed"},
      {"self-signed, test CA trusted", self_signed->Uri("ipps", "localhost"), trusted, "failed"},
      {"test CA not trusted", issued->Uri("ipps", "localhost"), untrusted, "failed"},
      {"name not in the certificate", issued->Uri("ipps", "127.0.0.1"), trusted, "failed"},
      {"test CA trusted", issued->Uri("ipps", "localhost"), trusted, "submitted"},
  };
  for (const auto& c : cases) {
    auto r = Deliver(base::Background(), IPPPrinter(c.uri), job, doc.path, c.options);
    EXPECT_EQ(r.state, c.state) << c.name << ": " << r.detail;
    // Refused on trust before anything was sent: not a printer that is away.
    if (r.state == "failed") {
      EXPECT_EQ(r.detail, "cannot establish trusted connection to printer; document not sent") << c.name;
      continue;
    }
    // Looked up at the issued printer because the one case expected to be submitted goes there.
    auto spooled = issued->Spooled(r.remote_id);
    ASSERT_TRUE(spooled) << spooled.error().message();
    EXPECT_TRUE(*spooled == data) << c.name;
  }
}

// Takes the captured HTTP request apart: request line, headers, the IPP message, then the document
// as the rest of the body. The answer reports success without a job group, so each case counts as
// submitted.
TEST(DirectIPP, RequestIsPrintJobFollowedByTheDocument) {
  peers::FakePrinter printer([](const peers::CapturedRequest&) { return peers::HTTPAnswer(200, IPPAnswer(0)); });
  const std::string data = Binary(300000);
  TempFile doc(data);
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // The order matters: the expected job group is built from this list in turn, media first, then
  // sides, then color.
  const Attrs all = {{"media", "iso_a5_148x210mm"}, {"sides", "two-sided-long-edge"}, {"print-color-mode", "monochrome"}};
  const struct {
    const char* name;
    std::string ppd_id;
    queue::PrintOptions options;
    std::string owner, title;
    Attrs job_attributes;  // empty: no job group
  } cases[] = {
      {"all options", "", Options("iso_a5_148x210mm", "two-sided-long-edge", "monochrome"), "alice@example.com",
       "report", all},
      {"sides only", "", Options("", "one-sided", ""), "alice@example.com", "report", {{"sides", "one-sided"}}},
      {"printer with PPD", "abc", Options("iso_a5_148x210mm", "one-sided", "color"), "alice@example.com", "report",
       {}},
      {"no options, empty owner and title", "", {}, "", "", {}},
  };
  for (const auto& c : cases) {
    queue::Job job = JobOf(data.size());
    job.owner = c.owner;
    job.title = c.title;
    job.options = c.options;
    // Kept in a variable because the printer-uri attribute is later compared with this exact
    // address.
    const queue::Printer stored = IPPPrinter(printer.Uri(), c.ppd_id);
    auto r = Send(base::Background(), stored, job, doc.path);
    EXPECT_EQ(r.state, "submitted") << c.name << ": " << r.detail;
    auto requests = printer.Requests();
    ASSERT_FALSE(requests.empty());
    // One fake printer serves all the cases and keeps its requests, so the last one belongs to
    // this case.
    const peers::CapturedRequest& got = requests.back();
    EXPECT_EQ(got.head.substr(0, got.head.find("\r\n")), "POST /ipp/print HTTP/1.1") << c.name;
    EXPECT_EQ(got.Header("Content-Type"), "application/ipp") << c.name;
    // The length covers the IPP message and the document together, as both travel in one body.
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size())) << c.name;

    size_t used = 0;
    // Decode stops at the end of the attributes and puts their length in used. The body from that
    // offset on is the document, which the last check of this loop relies on.
    auto message = ipp::Decode(got.body, ipp::kMaxMessageBytes, &used);
    ASSERT_TRUE(message) << c.name << ": " << message.error().message();
    EXPECT_EQ(message->version_major, 2);
    EXPECT_EQ(message->version_minor, 0);
    EXPECT_EQ(message->code, ipp::kPrintJob);
    EXPECT_EQ(message->request_id, 1);
    ASSERT_GE(message->groups.size(), 1u);
    const ipp::Group& op = message->groups[0];
    EXPECT_EQ(op.tag, ipp::GroupTag::kOperation);
    // Built in the order in which the request is expected to carry the attributes; IPP itself
    // requires the charset and then the language to come first. An empty owner or title is still
    // sent, as an empty name.
    ipp::Group want_op(ipp::GroupTag::kOperation);
    want_op.Add("attributes-charset", ipp::Value::Charset("utf-8"));
    want_op.Add("attributes-natural-language", ipp::Value::NaturalLanguage("en"));
    want_op.Add("printer-uri", ipp::Value::Uri(stored.uri));
    want_op.Add("requesting-user-name", ipp::Value::Name(c.owner));
    want_op.Add("job-name", ipp::Value::Name(c.title));
    want_op.Add("document-format", ipp::Value::MimeMediaType(job.format));
    EXPECT_TRUE(op == want_op) << c.name;
    // Two cases come here: no options at all, and a printer with a PPD, where three options are
    // set but none may appear.
    if (c.job_attributes.empty()) {
      EXPECT_EQ(message->groups.size(), 1u) << c.name << ": no job group expected";
    } else {
      ASSERT_EQ(message->groups.size(), 2u) << c.name;
      EXPECT_EQ(message->groups[1].tag, ipp::GroupTag::kJob);
      ipp::Group want_job(ipp::GroupTag::kJob);
      for (const auto& [name, value] : c.job_attributes) want_job.Add(name, ipp::Value::Keyword(value));
      EXPECT_TRUE(message->groups[1] == want_job) << c.name;
    }
    EXPECT_TRUE(got.body.substr(used) == data) << c.name << ": the document follows the request unchanged";
  }
}

// Copies of a document that does not hold them go one per connection, each
// whole; a printer gone after the first leaves the job unknown.
TEST(DirectSocket, CopiesGoOnePerConnection) {
  const std::string data = Binary(200000);
  TempFile doc(data);
  queue::Job job = JobOf(data.size());
  job.options.copies = 3;
  {
    Listener printer;
    // Sized before the thread starts, since the thread holds references to the elements and a
    // growing vector would move them.
    std::vector<std::string> received(3);
    std::thread peer([&] {
      // Connections are served strictly one after another, and each is read to its end before the
      // next accept. The thread finishes only after three connections, one for each copy.
      for (std::string& copy : received) ReadToEnd(::accept(printer.fd, nullptr, nullptr), &copy);
    });
    auto r = Deliver(base::Background(), SocketPrinter(printer.uri()), job, doc.path);
    peer.join();
    EXPECT_EQ(r.state, "submitted");
    EXPECT_EQ(r.detail, "3 copies transferred; physical printing is not confirmed");
    for (const std::string& copy : received) EXPECT_TRUE(copy == data) << copy.size() << " of " << data.size();
  }
  // A printer that goes away once it has taken the first copy: its
  // listener closes before it reads, and a copy far larger than the
  // socket buffers cannot be sent before that.
  const std::string large = Binary(8 << 20);
  TempFile large_doc(large);
  // The job is reused with the larger document, so its size has to follow; the three copies asked
  // for stay.
  job.size = static_cast<int64_t>(large.size());
  Listener printer;
  std::string first;
  std::thread peer([&] {
    // The accept comes before the listener is closed, so the first copy has a connection. The read
    // comes after the close, so that copy cannot finish while a second connection could still be
    // taken.
    int c = ::accept(printer.fd, nullptr, nullptr);
    ::close(std::exchange(printer.fd, -1));
    ReadToEnd(c, &first);
  });
  auto r = Deliver(base::Background(), SocketPrinter(printer.uri()), job, large_doc.path);
  peer.join();
  EXPECT_EQ(r.state, "unknown");
  EXPECT_EQ(r.detail, "1 of 3 copies transferred; verify printer before resubmitting");
  EXPECT_TRUE(first == large);
}

// Copies the document does not hold are asked of an IPP printer with
// fidelity, also behind a PPD; a printer that cannot make them refuses the
// job, which fails.
TEST(DirectIPP, CopiesAreAskedWithFidelity) {
  const std::string data = Binary(1000);
  TempFile doc(data);
  // Zero is success. 0x040B is the status whose keyword appears in the expected detail below.
  for (uint16_t status : {uint16_t{0}, uint16_t{0x040B}}) {
    peers::FakePrinter printer([status](const peers::CapturedRequest&) { return peers::HTTPAnswer(200, IPPAnswer(status)); });
    queue::Job job = JobOf(data.size());
    job.format = "application/postscript";
    // The medium is set so that its absence can be checked: behind a PPD the job group may hold
    // the copies and nothing else.
    job.options = Options("iso_a5_148x210mm", "", "");
    job.options.copies = 2;
    auto r = Send(base::Background(), IPPPrinter(printer.Uri(), "abc"), job, doc.path);
    if (status == 0) {
      EXPECT_EQ(r.state, "submitted") << r.detail;
    } else {
      EXPECT_EQ(r.state, "failed");
      EXPECT_EQ(r.detail, "IPP rejected document: client-error-attributes-or-values-not-supported");
    }
    auto requests = printer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    auto message = ipp::Decode(requests[0].body, ipp::kMaxMessageBytes);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->groups.size(), 2u);
    // With fidelity set, an IPP printer must refuse a job whose attributes it cannot honour
    // instead of printing it with substitutes, such as one copy in place of two.
    EXPECT_EQ(message->groups[0].FindSingle("ipp-attribute-fidelity")->AsBoolean(), true);
    ipp::Group want_job(ipp::GroupTag::kJob);
    want_job.Add("copies", ipp::Value::Integer(2));
    EXPECT_TRUE(message->groups[1] == want_job) << "the PPD's chain made the media";
  }
}

TEST(DirectIPP, AnswersMapToResults) {
  // The job-id stands after the large printer group, so "5" is found only when the attributes are
  // read to their end.
  std::string past_cap = IPPAnswer(0, 1, [](ipp::Message& m) {
    Bulk(34)(m);
    JobId(5)(m);
  });
  // Guards the premise of the case: the message alone must stay below 1048576 bytes, or the case
  // would test the refusal of large answers instead.
  ASSERT_LT(past_cap.size(), size_t{1} << 20);
  // The body is now about 3 MiB. It is still accepted, so the limit applies to the IPP attributes
  // and not to the HTTP body.
  past_cap += std::string(2 << 20, 'd');  // document data after the answer is not read
  // The status decides the state: 0x0000 and 0x0001 are submitted, 0x0300 is unknown, the 0x04 and
  // 0x05 errors fail, except that 0x0507 leaves the job waiting. An answer that cannot be read as
  // a reply to the request gives "unknown", since the printer may have the document.
  const struct {
    const char* name;
    std::string answer;
    const char* state;
    std::string detail;
    std::string remote_id;
  } cases[] = {
      {"accepted", peers::HTTPAnswer(200, IPPAnswer(0x0000, 1, JobId(42))), "submitted", kAccepted, "42"},
      {"attributes substituted", peers::HTTPAnswer(200, IPPAnswer(0x0001, 1, JobId(7))), "submitted", kAccepted, "7"},
      {"accepted without job group", peers::HTTPAnswer(200, IPPAnswer(0x0000)), "submitted", kAccepted, ""},
      {"last integer job-id wins",
       peers::HTTPAnswer(200, IPPAnswer(0x0000, 1,
                                        [](ipp::Message& m) {
                                          ipp::Group& g = m.AddGroup(ipp::GroupTag::kJob);
                                          g.Add("job-id", ipp::Value::Integer(41));
                                          g.Add("job-uri", ipp::Value::Uri("ipp://printer/jobs/41"));
                                          g.Add("job-id", ipp::Value::Integer(43));
                                          // This last job-id is a keyword and not an integer, so
                                          // it is passed over and 43, the last integer, is the
                                          // result; 41 was replaced by it.
                                          g.Add("job-id", ipp::Value::Keyword("forty-four"));
                                        })),
       "submitted", kAccepted, "43"},
      {"format not supported", peers::HTTPAnswer(200, IPPAnswer(0x040A)), "failed",
       "IPP rejected document: client-error-document-format-not-supported", ""},
      {"error without keyword", peers::HTTPAnswer(200, IPPAnswer(0x04FF)), "failed", "IPP rejected document: 0x04ff",
       ""},
      {"server error", peers::HTTPAnswer(200, IPPAnswer(0x0502)), "failed",
       "IPP rejected document: server-error-service-unavailable", ""},
      {"redirection status", peers::HTTPAnswer(200, IPPAnswer(0x0300, 1, JobId(9))), "unknown",
       "unexpected IPP status", ""},
      {"foreign request id", peers::HTTPAnswer(200, IPPAnswer(0x0000, 2, JobId(9))), "unknown", kInvalid, ""},
      {"not IPP", peers::HTTPAnswer(200, "<html>busy</html>", "", "text/html"), "unknown", kInvalid, ""},
      {"attributes over 1 MiB", peers::HTTPAnswer(200, IPPAnswer(0, 1, Bulk(36))), "unknown", kInvalid, ""},
      {"answer within 1 MiB, data after it", peers::HTTPAnswer(200, past_cap), "submitted", kAccepted, "5"},
      {"moved", peers::HTTPAnswer(301, "", "Location: /elsewhere\r\n"), "unknown",
       "printer returned HTTP 301; acceptance is unconfirmed", ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 500\r\n\r\n\x02", "unknown",
       kTransport, ""},
      {"closed without answer", "", "unknown", kTransport, ""},
      {"busy: took nothing", peers::HTTPAnswer(200, IPPAnswer(0x0507)), "queued", "printer busy; waiting to send", ""},
  };
  const std::string data = Binary(70000);
  TempFile doc(data);
  for (const auto& c : cases) {
    // The handler refers to the case directly. The printer is created and destroyed within the
    // iteration, so the reference stays valid, and its request count starts from zero.
    peers::FakePrinter printer([&](const peers::CapturedRequest&) { return c.answer; });
    auto r = Send(base::Background(), IPPPrinter(printer.Uri()), JobOf(data.size()), doc.path);
    EXPECT_EQ(r.state, c.state) << c.name << ": " << r.detail;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.remote_id, c.remote_id) << c.name;
    EXPECT_EQ(printer.Requests().size(), 1u) << c.name << ": one request, no redirect followed, no retry";
  }
}

// Before the first byte a printer that is away gives a waiting job; after
// it, only "unknown" is safe: the printer may hold the document.
TEST(DirectIPP, FailuresBeforeTheFirstByteWaitAfterItAreUnknown) {
  const std::string data = Binary(1000);
  TempFile doc(data);
  int closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  const std::string refused = "ipp://127.0.0.1:" + std::to_string(closed_port) + "/ipp/print";
  DirectOptions unresolved;
  unresolved.resolver = std::make_shared<net::StaticResolver>();
  const struct {
    const char* name;
    std::string uri;
    DirectOptions options;
  } away[] = {
      {"not listening", refused, {}},
      {"name not resolved", "ipp://printer.invalid/ipp/print", unresolved},
  };
  for (const auto& c : away) {
    // Both functions must give the same result. Called through a pointer they have no default
    // arguments, so the options are passed even where they are empty.
    for (auto* deliver : {&Send, &Deliver}) {
      auto r = deliver(base::Background(), IPPPrinter(c.uri), JobOf(data.size()), doc.path, c.options);
      EXPECT_EQ(r.state, "queued") << c.name;
      EXPECT_EQ(r.detail, "printer unreachable; waiting to send") << c.name;
    }
  }

  // A printer that takes the request and never answers is cut by the
  // caller's context, the document sent.
  peers::FakePrinter silent([](const peers::CapturedRequest&) { return std::nullopt; });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = Send(ctx, IPPPrinter(silent.Uri()), JobOf(data.size()), doc.path);
  EXPECT_EQ(r.state, "unknown") << "silent";
  EXPECT_EQ(r.detail, kTransport);
  // Far above the 300 ms of the context, so only a call that ignores the context fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(silent.Requests().size(), 1u) << "the whole request reached the printer";
}

// The start of sending as the job store hears of it.
struct NoteJournal final : printing::Journal {
  std::vector<std::string> sending;
  base::Status answer = base::Ok();
  base::Status RecordEvent(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
  base::Status Sending(const base::Context&, const std::string& job_id) override {
    // Noted before the answer is returned, so a refused call is counted too.
    sending.push_back(job_id);
    return answer;
  }
  base::Status WatermarkPolicy(const base::Context&, watermark::Config*) override { return base::Ok(); }
  base::Result<std::string> DocumentDigest(const base::Context&, const std::string&) override { return std::string(); }
};

// The start of sending is noted once, before the first byte, over IPP and
// over a raw socket; a job canceled by then (the note refused) sends
// nothing, and one whose note cannot be written waits.
TEST(DirectDelivery, SendingIsNotedBeforeTheFirstByte) {
  const std::string data = Binary(50000);
  TempFile doc(data);
  // A null state stands for success. A conflict from the store is taken as a cancellation and ends
  // the job, while the other error keeps it waiting.
  const struct {
    const char* name;
    base::Status answer;
    const char* state;
    const char* detail;
  } cases[] = {
      {"noted", base::Ok(), nullptr, nullptr},
      {"canceled meanwhile", queue::ErrConflict, "failed", "canceled before sending"},
      {"store unavailable", base::Error::New("database is locked"), "queued",
       "cannot record start of sending; waiting to send"},
  };
  for (const auto& c : cases) {
    NoteJournal journal;
    journal.answer = c.answer;
    DirectOptions options;
    options.journal = &journal;

    peers::FakePrinter printer([](const peers::CapturedRequest&) { return peers::HTTPAnswer(200, IPPAnswer(0)); });
    auto r = Send(base::Background(), IPPPrinter(printer.Uri()), JobOf(data.size()), doc.path, options);
    EXPECT_EQ(r.state, c.state ? c.state : "submitted") << c.name << " (IPP): " << r.detail;
    // No detail is given for the successful case, since its text is different for IPP and for a
    // raw socket.
    if (c.detail) {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
    EXPECT_EQ(printer.Requests().size(), c.state ? 0u : 1u) << c.name << " (IPP)";

    Listener raw;
    std::string received;
    // The peer returns only after a connection has been opened and closed. The join below
    // therefore also needs a refused job to connect first and to hang up without sending a byte.
    std::thread peer = Receive(raw, &received);
    r = Send(base::Background(), SocketPrinter(raw.uri()), JobOf(data.size()), doc.path, options);
    peer.join();
    EXPECT_EQ(r.state, c.state ? c.state : "submitted") << c.name << " (socket): " << r.detail;
    EXPECT_EQ(received.size(), c.state ? 0u : data.size()) << c.name << " (socket)";
    // One entry from the IPP delivery and one from the socket, also when the journal refused: each
    // delivery asks once and does not repeat the question.
    EXPECT_EQ(journal.sending, (std::vector<std::string>{"j", "j"})) << c.name;
  }

  // A printer that is away hears nothing, and nothing is noted.
  NoteJournal journal;
  DirectOptions options;
  options.journal = &journal;
  int closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  (void)Send(base::Background(), SocketPrinter("socket://127.0.0.1:" + std::to_string(closed_port)), JobOf(4),
             doc.path, options);
  (void)Send(base::Background(), IPPPrinter("ipp://127.0.0.1:" + std::to_string(closed_port) + "/ipp/print"),
             JobOf(4), doc.path, options);
  // Both tries fail while connecting. Together with the cases above this fixes the order: connect,
  // note the start, send the first byte.
  EXPECT_TRUE(journal.sending.empty());
}

// What the printer says of itself decides whether the document goes: only
// an idle printer that accepts jobs gets it, and an answer that tells
// nothing leaves it to the Print-Job.
TEST(DirectIPP, ProbeSendsToAPrinterThatIsIdleOrPrintsAndAcceptsJobs) {
  // Builds a printer's description of itself. An argument without a value leaves its attribute
  // out, so a case can tell "not accepting" from "not said".
  auto state = [](std::optional<int32_t> printer_state, std::optional<bool> accepting) {
    return IPPAnswer(0, 1, [=](ipp::Message& m) {
      ipp::Group& g = m.AddGroup(ipp::GroupTag::kPrinter);
      if (printer_state) g.Add("printer-state", ipp::Value::Enum(*printer_state));
      if (accepting) g.Add("printer-is-accepting-jobs", ipp::Value::Boolean(*accepting));
    });
  };
  const char* const kBusy = "printer busy; waiting to send";
  // An idle printer may get the document unless it refuses jobs. A printing one must say outright
  // that it accepts jobs, and even then it has to wait if it is known to take one at a time.
  // Answers that carry neither attribute, or are no IPP at all, do not hold the job back.
  const struct {
    const char* name;
    std::string answer;
    bool one_at_a_time;
    const char* detail;  // null: the document may go
  } cases[] = {
      {"idle, accepting", peers::HTTPAnswer(200, state(3, true)), false, nullptr},
      {"printing, accepting", peers::HTTPAnswer(200, state(4, true)), false, nullptr},
      {"printing, accepting, one job at a time", peers::HTTPAnswer(200, state(4, true)), true, kBusy},
      {"idle, one job at a time", peers::HTTPAnswer(200, state(3, true)), true, nullptr},
      {"printing, accepting not said", peers::HTTPAnswer(200, state(4, std::nullopt)), false, kBusy},
      {"printing, not accepting", peers::HTTPAnswer(200, state(4, false)), false, kBusy},
      {"stopped", peers::HTTPAnswer(200, state(5, true)), false, kBusy},
      {"idle, not accepting", peers::HTTPAnswer(200, state(3, false)), false, kBusy},
      {"busy status", peers::HTTPAnswer(200, IPPAnswer(0x0507)), false, kBusy},
      {"neither attribute", peers::HTTPAnswer(200, state(std::nullopt, std::nullopt)), false, nullptr},
      {"operation not supported", peers::HTTPAnswer(200, IPPAnswer(0x0501)), false, nullptr},
      {"HTTP error", peers::HTTPAnswer(404, ""), false, nullptr},
      {"not IPP", peers::HTTPAnswer(200, "<html></html>", "", "text/html"), false, nullptr},
  };
  const queue::Job job = JobOf(10);
  for (const auto& c : cases) {
    peers::FakePrinter printer([&](const peers::CapturedRequest&) { return c.answer; });
    auto wait = Probe(base::Background(), IPPPrinter(printer.Uri()), job, {}, c.one_at_a_time);
    // A result from Probe means that the job has to wait, and no result means that it may go,
    // which is why a null detail expects an empty one.
    EXPECT_EQ(wait.has_value(), c.detail != nullptr) << c.name;
    // Both are tested because the check above does not stop the test: after a mismatch one of them
    // would be empty and must not be read.
    if (wait && c.detail) {
      EXPECT_EQ(wait->state, "queued") << c.name;
      EXPECT_EQ(wait->detail, c.detail) << c.name;
    }
    auto requests = printer.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    auto asked = ipp::Decode(requests[0].body, ipp::kMaxMessageBytes);
    ASSERT_TRUE(asked) << c.name;
    EXPECT_EQ(asked->code, ipp::kGetPrinterAttributes);
    const ipp::Attribute* requested = asked->groups[0].Find("requested-attributes");
    ASSERT_NE(requested, nullptr);
    // Exactly the two attributes that the decision rests on are asked for, and in this order.
    ASSERT_EQ(requested->values.size(), 2u);
    EXPECT_EQ(requested->values[0].AsString(), "printer-is-accepting-jobs");
    EXPECT_EQ(requested->values[1].AsString(), "printer-state");
  }
  // A socket printer is not asked.
  EXPECT_FALSE(Probe(base::Background(), SocketPrinter("socket://127.0.0.1:9"), job));
}

// Calls of on_ready, and a wait for the next one.
struct ReadyCalls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> printers;
  // The function holds a pointer to this object, which must outlive any Direct that has it. The
  // tests declare it before the Direct, so it is destroyed after.
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu);
      printers.push_back(id);
      cv.notify_all();
    };
  }
  // Counts the calls since the start and not since this wait, so calls that came earlier satisfy
  // it at once. To wait for a new one, take Count() first and ask for one more. The result is
  // false if the limit passes.
  bool WaitFor(size_t n, base::Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return printers.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return printers.size();
  }
};

// ippeveprinter answers a Print-Job that comes while it prints busy, after
// reading the whole document, though it says it accepts jobs. The backend
// sends the second job while the first prints, learns that, and from then
// on sends only when the printer is idle: its watch asks it often and says
// when it is, and the document goes then.
TEST(DirectIPP, IppEvePrinterThatPrintsOneJobAtATimeGetsTheNextWhenIdle) {
  peers::TempDir dir;
  const std::string go = dir.path() + "/go";
  const std::string command = dir.path() + "/print.sh";
  // The printer runs this script for a job, and it loops until the go file exists, so the test
  // decides how long the job prints. The stream is a temporary and is closed at the end of the
  // statement, so the script is complete before it is run.
  std::ofstream(command) << "#!/bin/sh\nwhile [ ! -e '" << go << "' ]; do sleep 0.05; done\n";
  ASSERT_EQ(::chmod(command.c_str(), 0755), 0);
  // Opens the directory to other users as well, so the script and the go file can be reached
  // whichever user the command runs as.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  peers::IppEveOptions holding = Formats("application/pdf");
  holding.command = command;
  std::unique_ptr<peers::IppEvePrinter> printer;
  ZIVUDEZ_REQUIRE_IPPEVEPRINTER(printer, holding);

  const std::string data = "%PDF-1.7\n" + Binary(100000);
  TempFile doc(data);
  queue::Job job = JobOf(data.size());
  job.format = "application/pdf";
  const queue::Printer target = IPPPrinter(printer->Uri());
  ReadyCalls ready;
  DirectOptions options;
  options.on_ready = ready.Callback();
  options.probe_answer_wait = 30s;  // the printer's answers are not raced here
  Direct direct(options);
  ASSERT_FALSE(direct.Ready(base::Background(), target, job));
  auto first = direct.Deliver(base::Background(), doc.path, target, job);
  ASSERT_EQ(first.state, "submitted") << first.detail << "\n" << printer->Log();
  // Once it prints the first job, it says so and that it accepts jobs.
  const auto begun = std::chrono::steady_clock::now() + 60s;
  // Asked as for a printer that takes one job at a time, Probe gives a result only when the
  // printer is busy. The loop thus runs until the first job is really printing, or until the
  // minute is over.
  while (!Probe(base::Background(), target, job, {}, true) && std::chrono::steady_clock::now() < begun)
    std::this_thread::sleep_for(20ms);
  // The printer says that it accepts jobs, and this Direct has not yet seen it refuse one, so the
  // document may go.
  ASSERT_FALSE(direct.Ready(base::Background(), target, job)) << "printing and accepting jobs: it may take one";
  // This try teaches the Direct: the printer reads the whole document, answers busy, and from here
  // on is treated as taking one job at a time.
  auto second = direct.Deliver(base::Background(), doc.path, target, job);
  EXPECT_EQ(second.state, "queued");
  EXPECT_EQ(second.detail, "printer busy; waiting to send");
  // While it prints, each try gets the last answer at once.
  const size_t woken = ready.Count();
  auto again = direct.Ready(base::Background(), target, job);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->detail, "printer busy; waiting to send");
  // Creating the file ends the loop in the script; the printer finishes the first job and becomes
  // idle.
  std::ofstream(go).close();
  ASSERT_TRUE(ready.WaitFor(woken + 1, 60s)) << "the watch says when it is idle\n" << printer->Log();
  EXPECT_EQ(ready.printers.back(), target.id);
  ASSERT_FALSE(direct.Ready(base::Background(), target, job));
  second = direct.Deliver(base::Background(), doc.path, target, job);
  EXPECT_EQ(second.state, "submitted") << second.detail;
  // The second number and not the third: the refused try did not get a job number at the printer.
  EXPECT_EQ(second.remote_id, "2");
  // The first document, the second refused while the first printed, and
  // the second once more.
  EXPECT_EQ(printer->CountInLog("Print-Job document-format="), 3u) << printer->Log();
}

// A printer that takes the connection and never answers holds no worker:
// the worker waits for its answer only briefly, whatever the question's
// own limit, and later tries get the last word at once. When the printer
// answers again, the watch says so.
TEST(DirectIPP, APrinterThatDoesNotAnswerHoldsNoWorkerAndIsWatchedUntilItAnswers) {
  // Atomic because the test changes it while the fake printer's handler reads it from another
  // thread.
  std::atomic<bool> silent{true};
  const std::string idle = IPPAnswer(0, 1, [](ipp::Message& m) {
    ipp::Group& g = m.AddGroup(ipp::GroupTag::kPrinter);
    g.Add("printer-state", ipp::Value::Enum(3));
    g.Add("printer-is-accepting-jobs", ipp::Value::Boolean(true));
  });
  // The return type is written out because one branch gives no value and the other a string, from
  // which it could not be deduced.
  peers::FakePrinter printer([&](const peers::CapturedRequest&) -> std::optional<std::string> {
    if (silent) return std::nullopt;
    return peers::HTTPAnswer(200, idle);
  });
  const queue::Printer target = IPPPrinter(printer.Uri());
  const queue::Job job = JobOf(10);
  ReadyCalls ready;
  DirectOptions options;
  options.on_ready = ready.Callback();
  // How long one try waits for the answer. It is separate from probe_timeout, which limits the
  // question itself.
  options.probe_answer_wait = 100ms;
  {
    // The question's own limit is far beyond what a try may take.
    DirectOptions patient = options;
    // Three tries of at most 10 s each cannot fit a wait of 60 s, so a try that waited for the
    // question's own limit would fail the check.
    patient.probe_timeout = 60s;
    Direct direct(patient);
    for (int i = 0; i < 3; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      auto wait = direct.Ready(base::Background(), target, job);
      ASSERT_TRUE(wait);
      EXPECT_EQ(wait->state, "queued");
      // An empty detail means that no answer and no failure is known yet; it becomes a text once
      // the question has ended.
      EXPECT_EQ(wait->detail, "") << "nothing is known of the printer yet";
      ASSERT_LT(std::chrono::steady_clock::now() - asked, 10s) << "try " << i;
    }
  }
  options.probe_timeout = 1s;
  Direct direct(options);
  // The question's limit passes: the printer counts as away.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<queue::DeliveryResult> wait;
  // Repeats while the job waits without a reason. It also stops if Ready lets the job go, and the
  // ASSERT after the loop catches that.
  while ((wait = direct.Ready(base::Background(), target, job)) && wait->detail.empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->detail, "printer unreachable; waiting to send");
  // Being found unreachable is not reported as ready, so the next call can only come from the
  // printer's answer.
  EXPECT_EQ(ready.Count(), 0u);
  // Ready is not called between this and the wait, so the callback shows that the watch asks
  // without a worker's prompting.
  silent = false;
  ASSERT_TRUE(ready.WaitFor(1, 60s)) << "the watch asks again on its own";
  EXPECT_FALSE(direct.Ready(base::Background(), target, job)) << "the answer is taken";
}

// A raw-socket printer that refuses the connection is tried again by the
// workers and not watched; one that leaves the connection unanswered (its
// queue of connections full) is watched by connecting to it, and the watch
// says when it takes connections again.
TEST(DirectSocket, APrinterThatLeavesTheConnectionUnansweredIsWatchedUntilItTakesOne) {
  TempFile doc("raw bytes");
  const queue::Job job = JobOf(9);
  ReadyCalls ready;
  DirectOptions options;
  options.on_ready = ready.Callback();
  // Limits each attempt to connect, so a connection that gets no answer counts as a printer that
  // is away after 300 ms.
  options.socket_connect_timeout = 300ms;
  Direct direct(options);

  const queue::Printer refusing = SocketPrinter("socket://127.0.0.1:" + std::to_string(peers::FreeLoopbackPort()));
  ASSERT_FALSE(direct.Ready(base::Background(), refusing, job)) << "not asked before it was found away";
  ASSERT_EQ(direct.Deliver(base::Background(), doc.path, refusing, job).detail, "printer unreachable; waiting to send");
  // The failed delivery before this one leaves no waiting result behind: a refused connection ends
  // at once, so the next worker may simply try.
  EXPECT_FALSE(direct.Ready(base::Background(), refusing, job)) << "a refusal costs the worker nothing";

  // A listener that accepts nothing, its queue filled: new connections get
  // no answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With a backlog of 0 Linux still keeps a connection or so for the listener and then leaves
  // further attempts without an answer, which is the state this test needs.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because the connections that find the queue full get no answer and would
    // otherwise hold up the test itself.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Kept open until the end; closing them early could give up the places they hold in the queue.
    queued.push_back(c);
  }
  const queue::Printer silent = SocketPrinter("socket://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  auto away = direct.Deliver(base::Background(), doc.path, silent, job);
  ASSERT_EQ(away.detail, "printer unreachable; waiting to send");
  // Unlike the refusing printer, this one yields a stored result: a connection without an answer
  // costs a worker the whole limit, so the watch takes over the trying.
  auto wait = direct.Ready(base::Background(), silent, job);
  ASSERT_TRUE(wait) << "watched";
  EXPECT_EQ(wait->detail, "printer unreachable; waiting to send");

  // It takes connections again.
  std::atomic<bool> stop{false};
  // Takes and closes connections as they come, which empties the queue, so that the next attempt
  // of the watch gets through.
  std::thread taker([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop again when no connection comes; a blocking
      // accept could keep the join waiting for good.
      if (::poll(&p, 1, 50) == 1) ::close(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  EXPECT_TRUE(ready.WaitFor(1, 60s));
  EXPECT_FALSE(direct.Ready(base::Background(), silent, job));
  // The flag is set and the thread joined before the listener is closed, so the thread never polls
  // a descriptor that is gone.
  stop = true;
  taker.join();
  for (int c : queued) ::close(c);
  ::close(fd);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace zivudez::backend
