/*
 * Runs HTTP requests over libcurl, one hop at a time. Client::Do checks the request, takes the
 * certificate blob and a curl handle from the client's pool, and loops over redirects; each hop is
 * one Exchange::Run, which sets every option on the handle and lets Perform drive the transfer.
 * While it runs, OnHeader, OnBody and OnRead share a Transfer on Run's stack: they fill the
 * response and park their own errors there, and Run prefers those to libcurl's result code. The
 * pool's mutex guards the idle handles and the blob, and a handle belongs to one call at a time.
 */
#include "platform/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/files.h"
#include "platform/base/strings.h"
#include "platform/net/tls.h"

namespace zivudez::httpclient {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

namespace {

// The whole trust store (system bundle plus extra files) is handed to
// libcurl as one PEM blob; the cap keeps a wrong path from pulling in a
// huge file.
constexpr size_t kMaxCAFile = 16 << 20;
// A redirect answer's own body is read up to this much and dropped.
constexpr size_t kMaxRedirectBody = 64 << 10;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL of its string, so without the test for zero a NUL byte
  // would pass as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// "GET" → "Get", as error texts name the method.
std::string MethodWord(std::string_view method) {
  std::string word = base::ToLower(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl_global_init must not race with itself, and clients may be built on several threads;
// call_once makes the later ones wait until the first has finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer in flight: what the callbacks read and fill.
struct Transfer {
  const Request* request = nullptr;
  size_t max_body = 0;
  bool follow_redirects = false;

  // Request body.
  size_t body_pos = 0;
  // A callback can hand libcurl just a byte count or an abort code, so the real error of the
  // reader waits here, and that of the sink in sink_error, until Run picks it up.
  Error body_error;

  // Response.
  Response response;
  // Set at the first piece of body, when status and headers are complete; discard_body is decided
  // at that moment and holds for the rest of the transfer.
  bool head_done = false;
  bool discard_body = false;
  size_t discarded = 0;
  Error sink_error;
};

// Called by libcurl with one header line at a time. It returns the full length even for lines it
// skips, because any other count makes libcurl fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new status line: an interim 1xx answer came before it.
    t->response.headers = Headers();
    size_t sp = line.find(' ');
    // The status is parsed here because OnBody and the caller's sink need it while the transfer
    // still runs. "HTTP/1.1 302 Found" gives "302", built up as 3, 30, 302; a character that is
    // not a digit ends the number early.
    t->response.status = 0;
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        t->response.status = t->response.status * 10 + (c - '0');
      }
    }
    return len;
  }
  if (line.empty()) return len;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.Add(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t->head_done) {
    t->head_done = true;
    // A redirect's body is dropped when Do is going to consider following it. Without a redirect
    // check or a Location header the 3xx is the final answer, and its body is kept like any other.
    t->discard_body = t->follow_redirects && IsRedirect(t->response.status) && t->response.headers.Has("Location");
  }
  if (t->discard_body) {
    t->discarded += len;
    // Returning 0 for a piece that is not empty stops the transfer with CURLE_WRITE_ERROR; Run
    // turns that back into success, since the status and Location are already known. Exactly 65536
    // bytes still pass, one more stops it.
    return t->discarded > kMaxRedirectBody ? 0 : len;
  }
  if (t->request->on_body) {
    if (auto st = t->request->on_body(t->response, std::string_view(data, len)); !st) {
      t->sink_error = st.error();
      return 0;
    }
    return len;
  }
  // The body never grows past max_body, so the subtraction cannot wrap. With max_body 10, a first
  // piece of 10 bytes fits and is no cut; a further byte finds room 0 and sets body_truncated.
  size_t room = t->max_body - t->response.body.size();
  if (len > room) {
    t->response.body.append(data, room);
    t->response.body_truncated = true;
    return 0;  // ends the transfer; reported as a cut, not as an error
  }
  t->response.body.append(data, len);
  return len;
}

// Supplies the request body, from the bytes or from the caller's reader. A return of 0 tells
// libcurl that the body is complete, which for the bytes happens once body_pos reaches their size.
size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = size * count;
  const Request& req = *t->request;
  if (req.body) {
    size_t k = std::min(room, req.body->size() - t->body_pos);
    std::memcpy(buf, req.body->data() + t->body_pos, k);
    t->body_pos += k;
    return k;
  }
  auto n = req.body_reader(buf, room);
  if (!n) {
    t->body_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, room);
}

// libcurl's own sockets would survive an exec in a child started by
// another thread.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  // The flag is part of the socket call itself, so there is no moment between creation and a later
  // fcntl in which another thread could fork and exec.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Descriptors that would survive an exec, from /proc/self/fd.
std::vector<int> InheritableSockets() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // The entries "." and ".." turn into 0 under atoi and fall out here with the standard three.
    // The directory's own descriptor is skipped because it is closed before the list is used.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    struct stat st {};
    if (flags >= 0 && !(flags & FD_CLOEXEC) && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back(fd);
  }
  ::closedir(dir);
  return out;
}

// A multi handle keeps a socket pair for its wake-ups, made without
// close-on-exec; it gets the flag here. Descriptors of our own always have
// it, so the sockets that lack it after the call are libcurl's.
CURLM* NewMultiHandle() {
  // One lock for all clients, so two handles being made at once cannot show up in each other's
  // before and after lists.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::vector<int> before = InheritableSockets();
  CURLM* multi = curl_multi_init();
  for (int fd : InheritableSockets()) {
    // With {7} before and {7, 9, 10} after, 9 and 10 get the flag and 7 is left as it was.
    if (std::find(before.begin(), before.end(), fd) == before.end()) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return multi;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void Append(Slist& list, const std::string& line) {
  // Appending to a list that is not empty returns the same head pointer. The owner therefore has
  // to let go of it before reset, which would otherwise free the list it has just stored.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

// The failure kind of a libcurl result, from the code, the system error
// behind it and the certificate verification result.
Kind CurlKind(CURLcode code, long os_errno, long verify_result) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::kDNS;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_COULDNT_CONNECT:
      // libcurl has one code for every failed connect; the system error tells a refusal from a
      // timeout. Other causes, such as an unreachable network, get no kind.
      if (os_errno == ECONNREFUSED) return Kind::kRefused;
      if (os_errno == ETIMEDOUT) return Kind::kTimeout;
      return Kind::kNone;
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl checks the host name itself once OpenSSL has accepted the
      // chain, before it records the verify result, which then still holds
      // its initial "unspecified": that failure is a name mismatch.
      if (verify_result == X509_V_OK || verify_result == X509_V_ERR_UNSPECIFIED) return Kind::kTLSName;
      return net::VerifyResultKind(verify_result);
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake can also break off because of the certificate, and then the verify result
      // names the cause. Without one it is a protocol failure, for example a server that offers no
      // TLS version this client accepts.
      if (verify_result != X509_V_OK && verify_result != X509_V_ERR_UNSPECIFIED) {
        return net::VerifyResultKind(verify_result);
      }
      return Kind::kProtocol;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return Kind::kProtocol;
    default:
      return Kind::kNone;
  }
}

struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The easy handle goes before the multi handle, which holds the cached connections. Perform has
  // already detached the two by the time a Handle is destroyed.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

// Idle handles keep their connection cache, so a later request to the same
// server can reuse a connection (unless Options::no_reuse).
struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  bool ca_loaded = false;
  std::string ca_blob;
  Error ca_error;

  // Reads the files on the first call and keeps the outcome, good or bad, for the client's life: a
  // file that appears or changes later is not noticed. The returned view stays valid as long as
  // the pool, because ca_blob is not touched again after loading.
  Result<std::string_view> CABlob(const Options& options) {
    std::lock_guard lock(mu);
    if (!ca_loaded) {
      ca_loaded = true;
      std::vector<std::string> files;
      if (!options.no_system_store) files.push_back(net::kSystemCAFile);
      files.insert(files.end(), options.ca_files.begin(), options.ca_files.end());
      for (const auto& file : files) {
        auto pem = base::ReadFile(file, kMaxCAFile);
        if (!pem) {
          ca_error = Error::Wrap("load CA file " + file, pem.error());
          break;
        }
        ca_blob += *pem;
        // A file without a final newline would otherwise run its END line into the next file's
        // BEGIN line and spoil both certificates.
        ca_blob += "\n";
      }
    }
    if (ca_error) return ca_error;
    return std::string_view(ca_blob);
  }

  // Hands out the handle returned last, whose connections are the most likely to be still open. A
  // new one is made outside the lock so that other calls need not wait for it; null means libcurl
  // could not create one, and the half that was made is freed.
  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    h->multi = NewMultiHandle();
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    // At most eight idle handles are kept; a further one is freed here together with its
    // connections.
    if (idle.size() < 8) idle.push_back(std::move(h));
  }
};

std::string Headers::Get(std::string_view name) const {
  for (const auto& h : items_) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Header& h) { return base::EqualFold(h.name, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Removes every entry of that name, so one value remains, placed at the end. The name is moved
  // from only after Del has used it.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return base::EqualFold(h.name, name); });
}

Status ValidateHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return Error::New("invalid header field name " + base::Quote(name));
  // The bytes are taken as unsigned: as signed chars, those from 0x80 up would be negative and
  // fail the test for control bytes. Carriage return and line feed are refused because they would
  // start another header line.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Error::New("invalid header field value for " + base::Quote(name));
    }
  }
  return base::Ok();
}

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) { InitCurlOnce(); }
// Defined here, where Pool is a complete type; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
Client::~Client() = default;

Result<Response> Client::Get(const base::Context& ctx, std::string url) {
  Request req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

namespace {

// Whether the environment names a proxy for URLs of `scheme`.
bool ProxyInEnvironment(const std::string& scheme) {
  std::string upper = scheme;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : {scheme + "_proxy", upper + "_PROXY", std::string("all_proxy"), std::string("ALL_PROXY")}) {
    // libcurl reads only the lower-case http_proxy.
    if (name == "HTTP_PROXY") continue;
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Runs one HTTP exchange (no redirects) on `h`.
class Exchange {
 public:
  Exchange(const Options& options, Handle& h, std::string_view ca_blob) : options_(options), h_(h), ca_blob_(ca_blob) {}

  Result<Response> Run(const base::Context& ctx, std::optional<base::TimePoint> deadline, const Request& req,
                       const net::URL& url) {
    std::string prefix = MethodWord(req.method) + " " + base::Quote(url.Redacted());
    auto fail = [&](Error err) { return Error::Wrap(prefix, err); };

    CURL* easy = h_.easy;
    // Clears the options of the previous use but keeps the open connections. Everything below must
    // therefore be set again for each hop, and nothing leaks from one request into the next.
    curl_easy_reset(easy);
    Transfer t;
    t.request = &req;
    t.max_body = options_.max_body;
    t.follow_redirects = static_cast<bool>(options_.check_redirect);

    // libcurl keeps the bare address of this buffer, as it does for t, so both have to live until
    // the transfer has ended.
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url_text = url.String();
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Redirects are followed in Do, so that each hop passes the caller's check and its name goes
    // through our resolver.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // This sets the lowest version allowed; TLS 1.3 can still be negotiated.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears the default certificate paths built into libcurl, so that trust comes from the blob
    // alone.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    // Without a copy, libcurl reads the pool's own bytes during the handshake, which is why the
    // pool must not change them after loading.
    curl_blob blob{const_cast<char*>(ca_blob_.data()), ca_blob_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // An empty string switches proxies off; leaving the option unset would let libcurl read the
    // environment.
    if (!options_.proxy_from_environment) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (options_.no_reuse) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!options_.unix_socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    if (options_.connect_timeout > base::Duration::zero()) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
    }
    if (deadline) {
      // libcurl takes 0 as no limit at all, so a deadline that has already passed becomes 1 ms.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, Millis(*deadline - base::Clock::now())));
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    // Names are resolved by our resolver, never by libcurl.
    Slist resolve;
    if (options_.unix_socket.empty()) {
      std::string host = url.Hostname();
      if (!net::IsIPLiteral(host)) {
        net::Resolver& resolver = options_.resolver ? *options_.resolver : *net::SystemResolver();
        auto addrs = net::ResolveHost(resolver, ctx, host, deadline);
        // A name only the environment's proxy knows goes to that proxy as
        // it is.
        if (!addrs && !(options_.proxy_from_environment && ProxyInEnvironment(url.scheme))) {
          return fail(addrs.error());
        }
        if (addrs) {
          std::string port = url.Port();
          if (port.empty()) port = url.scheme == "https" ? "443" : "80";
          std::string entry = host + ":" + port + ":";
          for (size_t i = 0; i < addrs->size(); ++i) {
            const std::string& a = (*addrs)[i];
            entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
          }
          Append(resolve, entry);
          curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
        }
      }
    }

    // Method and body.
    bool has_body = req.body.has_value() || static_cast<bool>(req.body_reader);
    if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || has_body) {
      // Replaces just the method word. A GET with a body needs it too, because the upload option
      // below would otherwise send PUT.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (has_body) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      // The size of the bytes wins over body_length. With no length known the option stays unset,
      // and the chunked header is added further down.
      std::optional<uint64_t> length = req.body ? std::optional<uint64_t>(req.body->size()) : req.body_length;
      if (length) curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
    }

    // Headers: the caller's, plus suppression of what libcurl would add.
    Slist headers;
    for (const auto& h : req.headers.items()) {
      // In libcurl's list "Name;" sends the header with an empty value, while "Name:" would
      // suppress it, as the Expect and Accept lines below make use of.
      Append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!req.headers.Has("Expect")) Append(headers, "Expect:");
    if (!req.headers.Has("Accept")) Append(headers, "Accept:");
    if (options_.no_reuse && !req.headers.Has("Connection")) Append(headers, "Connection: close");
    if (has_body && !req.body && !req.body_length && !req.headers.Has("Transfer-Encoding")) {
      Append(headers, "Transfer-Encoding: chunked");
    }
    // libcurl does not copy its lists, so headers and resolve must both outlive Perform.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());

    ZV_ASSIGN(CURLcode code, Perform(ctx, deadline));

    // These two write errors are stops that OnBody asked for, so the response collected so far
    // counts as a success.
    if (code == CURLE_WRITE_ERROR && t.response.body_truncated) code = CURLE_OK;
    if (code == CURLE_WRITE_ERROR && t.discard_body) code = CURLE_OK;
    if (code != CURLE_OK) {
      // Cancellation comes first because Perform reports it as a plain abort code. The callbacks'
      // own errors come next, since libcurl would describe them only as a failed read or write.
      if (ctx.Done()) return fail(ctx.Err());
      if (t.body_error) return fail(t.body_error);
      if (t.sink_error) return fail(t.sink_error);
      long os_errno = 0;
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      // The buffer stays empty for codes that Perform returns by itself, such as its timeout; the
      // general text for the code is used then.
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(code);
      return fail(Error::New(why, CurlKind(code, os_errno, verify)));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    t.response.url = url_text;
    return std::move(t.response);
  }

 private:
  // Rounds up, so that 0.4 ms left gives 1 and not a poll of 0 that would spin; negative durations
  // become 0.
  static long Millis(base::Duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<long long>(ms, 0, LONG_MAX));
  }

  // Drives the transfer, waking on the context as well as the sockets.
  Result<CURLcode> Perform(const base::Context& ctx, std::optional<base::TimePoint> deadline) {
    CURLM* multi = h_.multi;
    if (curl_multi_add_handle(multi, h_.easy) != CURLM_OK) return Error::New("curl: cannot start transfer");
    struct Remove {
      CURLM* m;
      CURL* e;
      // Detaches the easy handle on every way out, so that the pair can be pooled, or freed in the
      // right order. The connection stays in the multi handle's cache.
      ~Remove() { curl_multi_remove_handle(m, e); }
    } remove{multi, h_.easy};

    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return Error::New("curl: transfer failed");
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        // Finished transfers are looked at before the context and the deadline, so an answer that
        // is already complete is not lost to a late cancel.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_.easy) return msg->data.result;
      }
      if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
      int timeout_ms = 1000;
      if (deadline) {
        auto left = *deadline - base::Clock::now();
        if (left <= base::Duration::zero()) return CURLE_OPERATION_TIMEDOUT;
        // Sleeps a second at most, or just until the deadline: with 250 ms left the poll ends
        // after 250 ms.
        timeout_ms = static_cast<int>(std::min<long>(timeout_ms, Millis(left)));
      }
      // The context's descriptor becomes readable on cancel and ends the poll at once. If it has
      // none, the cancel is noticed when the poll next returns.
      curl_waitfd extra{ctx.DoneFd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi, extra.fd >= 0 ? &extra : nullptr, extra.fd >= 0 ? 1 : 0, timeout_ms, nullptr);
    }
  }

  const Options& options_;
  Handle& h_;
  std::string_view ca_blob_;
};

}  // namespace

Result<Response> Client::Do(const base::Context& ctx, Request req) {
  std::string prefix = MethodWord(req.method) + " " + base::Quote(req.url);
  if (!IsToken(req.method)) return Error::New("invalid method " + base::Quote(req.method));
  auto parsed = net::ParseURL(req.url);
  if (!parsed) return Error::Wrap(prefix, parsed.error());
  net::URL url = std::move(*parsed);
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::New(prefix + ": unsupported protocol scheme " + base::Quote(url.scheme));
  }
  if (url.Hostname().empty()) return Error::New(prefix + ": no Host in request URL");
  for (const auto& h : req.headers.items()) {
    if (auto st = ValidateHeader(h.name, h.value); !st) return Error::Wrap(prefix, st.error());
  }
  if (req.body && req.body_reader) return Error::New(prefix + ": request has two bodies");
  // A POST, PUT or PATCH without a body still says so: Content-Length: 0.
  if (!req.body && !req.body_reader && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    // An empty body gives Run a known length of 0, which libcurl sends as the header.
    req.body.emplace();
  }

  // Loaded for plain http URLs as well, so a certificate file that cannot be read fails every
  // request of this client.
  ZV_ASSIGN(std::string_view ca_blob, pool_->CABlob(options_));

  // The client's time limit and the context's deadline, whichever is first.
  std::optional<base::TimePoint> deadline = ctx.Deadline();
  if (options_.timeout > base::Duration::zero()) {
    auto own = base::Clock::now() + options_.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  auto handle = pool_->Take();
  if (!handle) return Error::New(prefix + ": cannot create a transfer handle");

  int redirects = 0;
  while (true) {
    Exchange exchange(options_, *handle, ca_blob);
    auto resp = exchange.Run(ctx, deadline, req, url);
    if (!resp) return resp;  // a failed handle is dropped with its connections
    resp->redirects = redirects;
    std::string location = resp->headers.Get("Location");
    if (!options_.check_redirect || !IsRedirect(resp->status) || location.empty()) {
      // After a cut body or with no_reuse there is no connection worth keeping, and the handle is
      // freed on return.
      if (!options_.no_reuse && !resp->body_truncated) pool_->Give(std::move(handle));
      return resp;
    }
    auto ref = net::ParseURL(location);
    if (!ref) return Error::Wrap(prefix + ": failed to parse Location header " + base::Quote(location), ref.error());
    net::URL target = url.ResolveReference(*ref);
    if (auto st = options_.check_redirect(target, redirects); !st) {
      return Error::Wrap(MethodWord(req.method) + " " + base::Quote(target.Redacted()), st.error());
    }
    // The new target must be one this client can reach.
    if (target.scheme != "http" && target.scheme != "https") {
      return Error::New(prefix + ": redirect to unsupported protocol scheme " + base::Quote(target.scheme));
    }
    bool keep_method = resp->status == 307 || resp->status == 308;
    if (keep_method && req.body_reader) {
      // A streamed body cannot be sent again: the redirect is the answer.
      pool_->Give(std::move(handle));
      return resp;
    }
    // 301, 302 and 303 turn the request into a GET without a body, and the headers that described
    // the body go too. HEAD stays HEAD; 307 and 308 repeat the method and send the same bytes
    // again.
    if (!keep_method && req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
      req.body_reader = nullptr;
      req.body_length.reset();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    // Credentials are meant for the host they were given for. Once removed they stay away for the
    // remaining hops, even if a later one leads back to the first host.
    if (!base::EqualFold(target.Hostname(), url.Hostname())) {
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
    }
    url = std::move(target);
    ++redirects;
  }
}

}  // namespace zivudez::httpclient
