/*
 * Runs TLS sessions through OpenSSL on top of a Stream, for servers and clients, and examines
 * certificates outside a session. OpenSSL does its I/O through a BIO that calls the raw stream, so
 * deadlines, cancellation and shutdown there also end TLS calls. The callbacks leave the stream's
 * error in BioState, where TLSStream looks before it asks OpenSSL's queue. Servers read the first
 * bytes themselves to spot plain HTTP, then replay them, either blocking in TLSServerHandshake or
 * stepwise in TLSServerAccept. Clients settle trust, name and ALPN before the handshake starts.
 */
#include "platform/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net/url.h"

namespace zivudez::net {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

// Returned as it is, not wrapped, by both server paths. It comes with a usable stream that replays
// the request, so a caller can still answer in plain text.
const Error ErrPlainHTTP = Error::Sentinel("client sent an HTTP request to an HTTPS server", Kind::kProtocol);

namespace {

// The most recent OpenSSL error of this thread, as text; the queue is
// cleared.
std::string OpenSSLError(std::string_view fallback = "unknown error") {
  // The newest entry is taken, not the oldest. Some codes have no reason text; for those the
  // generic formatted form is used, and the fallback serves only an empty queue.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "";
    if (text.empty()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// Lets a unique_ptr own a parsed certificate, so that every return path frees it.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string CertificateDER(X509* cert) {
  if (!cert) return "";
  // The first call only measures. The second writes and moves the pointer it is given past the
  // end, which is why it gets the local p. A null certificate or a failed encoding gives an empty
  // string.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return "";
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

Result<std::string> EndPointHash(X509* cert) {
  // The signature's own digest, RSA-PSS's from its parameters.
  int md_nid = NID_undef;
  if (!X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr)) md_nid = NID_undef;
  ERR_clear_error();
  const EVP_MD* md = nullptr;
  // MD5 and SHA-1 signatures are hashed with SHA-256 instead, as the tls-server-end-point channel
  // binding asks, and so are signatures without a separate digest, such as Ed25519. A certificate
  // signed with SHA-384 gives 48 bytes, one signed with SHA-1 gives 32.
  if (md_nid != NID_undef && md_nid != NID_md5 && md_nid != NID_sha1) md = EVP_get_digestbynid(md_nid);
  if (!md) md = EVP_sha256();
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, md, buf, &len)) return Error::New("tls: certificate digest: " + OpenSSLError());
  return std::string(reinterpret_cast<char*>(buf), len);
}

// A stream that first hands out bytes already read from the one below it.
class ReplayStream final : public Stream {
 public:
  ReplayStream(std::unique_ptr<Stream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  Result<size_t> Read(void* buf, size_t n) override {
    // A single Read never joins the prefix with fresh bytes, since asking the inner stream could
    // block while data is already in hand. With 300 bytes held, a Read of 512 returns 300 and the
    // next one goes to the inner stream. Unbuffered stays false for this class because polling the
    // descriptor would not show the held bytes.
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return inner_->Read(buf, n);
  }
  Result<size_t> Write(const void* buf, size_t n) override { return inner_->Write(buf, n); }
  void SetReadDeadline(std::optional<base::TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::TimePoint> t) override { inner_->SetWriteDeadline(t); }
  void SetContext(base::Context ctx) override { inner_->SetContext(std::move(ctx)); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void Shutdown() override { inner_->Shutdown(); }
  void Close() override { inner_->Close(); }
  int fd() const override { return inner_->fd(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

// The state an OpenSSL BIO over a Stream needs: the stream, bytes to replay
// before reading from it, and the stream's last error, so that a TLS failure
// caused by a deadline or cancellation reports that rather than OpenSSL's
// view of it.
struct BioState {
  // Not owned: TLSStream keeps the stream alive for as long as the BIO can call it.
  Stream* stream = nullptr;
  std::string prefix;
  size_t prefix_pos = 0;
  // TLSStream empties this before each SSL call that consults it afterwards, so a value found
  // there belongs to that call.
  Error last_error;
};

// A stream operation that ran into its deadline asks OpenSSL to retry:
// the session stays usable, so a caller that polls with a deadline already
// passed (an event loop) can go on once the socket is ready.
int BioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = st->stream->Write(data, len);
  if (!n) {
    st->last_error = n.error();
    // Only a timeout is marked for retry. Cancellation, a local shutdown or a transport failure
    // leaves the flag off, and OpenSSL then treats the operation as failed for good.
    if (n.error().Is(ErrIOTimeout)) BIO_set_retry_write(bio);
    return 0;
  }
  *written = *n;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t len, size_t* read) {
  auto* st = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (st->prefix_pos < st->prefix.size()) {
    size_t k = std::min(len, st->prefix.size() - st->prefix_pos);
    std::memcpy(data, st->prefix.data() + st->prefix_pos, k);
    st->prefix_pos += k;
    // Once replayed, the buffer is released rather than just emptied, so a long-lived session does
    // not keep it. Size and position are both 0 afterwards, which sends later reads straight to
    // the stream.
    if (st->prefix_pos == st->prefix.size()) {
      st->prefix.clear();
      st->prefix.shrink_to_fit();
      st->prefix_pos = 0;
    }
    *read = k;
    return 1;
  }
  auto n = st->stream->Read(data, len);
  if (!n) {
    st->last_error = n.error();
    if (n.error().Is(ErrIOTimeout)) BIO_set_retry_read(bio);
    return 0;
  }
  if (*n == 0) {
    // Records the end of the stream for BioCtrl, through which OpenSSL tells an end from an error.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
  }
  *read = *n;
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes anything other
    // than success as a failure, so the 0 of the default case would not do.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* StreamBioMethod() {
  // Built once, by the first caller, and shared by every stream for the life of the process; the
  // language makes this initialisation thread-safe. Each build would also use up another BIO type
  // index.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zivudez stream");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The server's handshake ends with the client's Finished, which nothing of
// ours answers: its acknowledgement would wait for the delayed-ACK timer,
// and a client that writes its request right after its Finished (Nagle's
// rule holds a small segment until the one before is acknowledged) would
// wait with it, some 40 ms before the first request. It goes out now.
void AckNow(int fd) {
  int one = 1;
  // The result is ignored because a failure, for instance on a Unix socket, costs only the delay.
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Blocking through the stream below: every SSL call either completes or
// fails, never wants a retry.
class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<Stream> raw, SSL_CTX* ctx, std::string prefix) : raw_(std::move(raw)) {
    // The stream holds its own reference, so it may outlive the server configuration or the
    // client's local guard that supplied the context.
    SSL_CTX_up_ref(ctx);
    ctx_ = ctx;
    ssl_ = SSL_new(ctx);
    bio_state_.stream = raw_.get();
    bio_state_.prefix = std::move(prefix);
    BIO* bio = BIO_new(StreamBioMethod());
    // The BIO stores the address of a member, so a TLSStream must stay where it was created; it is
    // handed around by unique_ptr for that reason.
    BIO_set_data(bio, &bio_state_);
    // Passing the same BIO for both directions gives the session one reference, so SSL_free
    // releases it once.
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TLSStream() override {
    // The session goes first, with its BIO, while bio_state_ and raw_ still exist; members are
    // destroyed only after this body.
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  SSL* ssl() { return ssl_; }

  // The handshake, under the given deadline and context; both are removed
  // again afterwards.
  Status Handshake(bool server, const base::Context& ctx, std::optional<base::TimePoint> deadline) {
    raw_->SetDeadline(deadline);
    raw_->SetContext(ctx);
    // SSL_get_error and OpenSSLError both look at the thread's queue, so an entry left by earlier
    // work would be blamed on this call.
    ERR_clear_error();
    bio_state_.last_error = Error();
    int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    Status result;
    // The error is built before the context is replaced, and ctx is passed in, so a cancellation
    // can still be reported as one.
    if (rc != 1) result = HandshakeError(server, ctx);
    raw_->SetDeadline(std::nullopt);
    raw_->SetContext(base::Background());
    if (!result) return result;
    FillInfo(server);
    if (server) AckNow(raw_->fd());
    return base::Ok();
  }

  // One step of the server handshake on a raw stream whose deadlines have
  // passed: as far as the bytes at hand allow.
  Result<TLSServerAccept::Want> AcceptStep() {
    ERR_clear_error();
    bio_state_.last_error = Error();
    int rc = SSL_accept(ssl_);
    if (rc == 1) {
      FillInfo(true);
      AckNow(raw_->fd());
      return TLSServerAccept::Want::kDone;
    }
    int err = SSL_get_error(ssl_, rc);
    // With a passed deadline the raw stream times out as soon as it has nothing to give, the BIO
    // marks a retry, and it surfaces here. The session keeps its progress, and the next step goes
    // on from there.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return err == SSL_ERROR_WANT_READ ? TLSServerAccept::Want::kRead : TLSServerAccept::Want::kWrite;
    }
    bio_state_.last_error = Error();  // a timeout here only meant "not yet"
    return HandshakeError(true, base::Background());
  }

  Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    ERR_clear_error();
    bio_state_.last_error = Error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int err = SSL_get_error(ssl_, 0);
    // The peer ended its direction in an orderly way, which Stream expresses as a read of 0 bytes
    // rather than an error.
    if (err == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return size_t{0};
    }
    return IOError("read", err);
  }

  Result<size_t> Write(const void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    ERR_clear_error();
    bio_state_.last_error = Error();
    size_t put = 0;
    // Partial writes are enabled, so one call may send a single record: of 40000 bytes, a first
    // call can take 16384. WriteAll loops over the rest.
    if (SSL_write_ex(ssl_, buf, n, &put) == 1) return put;
    return IOError("write", SSL_get_error(ssl_, 0));
  }

  void SetReadDeadline(std::optional<base::TimePoint> t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::TimePoint> t) override { raw_->SetWriteDeadline(t); }
  void SetContext(base::Context ctx) override { raw_->SetContext(std::move(ctx)); }

  Status CloseWrite() override {
    ERR_clear_error();
    bio_state_.last_error = Error();
    // A return of 0 means our close_notify is out but the peer's has not come. That is enough
    // here, since only our direction ends, so just negative values are failures.
    if (SSL_shutdown(ssl_) < 0) {
      Error err = bio_state_.last_error ? bio_state_.last_error
                                        : Error::New("tls: close_notify: " + OpenSSLError(), Kind::kProtocol);
      ERR_clear_error();
      return err;
    }
    return raw_->CloseWrite();
  }
  void Shutdown() override { raw_->Shutdown(); }
  void Close() override { raw_->Close(); }
  int fd() const override { return raw_->fd(); }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }
  const TLSInfo* TLS() const override { return &info_; }

 private:
  Error IOError(const char* op, int ssl_err) {
    // The stream's own error is preferred, so a caller sees ErrIOTimeout or the context's error
    // with its original kind. After a timeout the session is still usable and the call can be
    // repeated. OpenSSL's text is used only when the stream reported nothing.
    Error err = bio_state_.last_error;
    if (!err) {
      std::string why = OpenSSLError(ssl_err == SSL_ERROR_SYSCALL ? "unexpected EOF" : "protocol error");
      err = Error::New(std::string("tls: ") + op + ": " + why, Kind::kProtocol);
    }
    ERR_clear_error();
    return err;
  }

  Error HandshakeError(bool server, const base::Context& ctx) {
    long verify = SSL_get_verify_result(ssl_);
    // A client looks at the verification result first: once a certificate is rejected, later I/O
    // errors are only consequences and would hide the cause. The kind then tells an unknown
    // issuer, a wrong name and a bad certificate apart.
    if (!server && verify != X509_V_OK) {
      ERR_clear_error();
      return Error::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify),
                        VerifyResultKind(verify));
    }
    if (bio_state_.last_error) {
      ERR_clear_error();
      return Error::Wrap("tls: handshake", bio_state_.last_error);
    }
    if (ctx.Done()) {
      ERR_clear_error();
      return Error::Wrap("tls: handshake", ctx.Err());
    }
    return Error::New("tls: handshake: " + OpenSSLError("connection closed"), Kind::kProtocol);
  }

  void FillInfo(bool server) {
    info_.version = SSL_get_version(ssl_);
    if (const char* cipher = SSL_get_cipher_name(ssl_)) info_.cipher = cipher;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    // The ALPN name is not NUL-terminated, so its length has to come along; with nothing
    // negotiated the pointer is null and the field stays empty.
    if (alpn) info_.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) info_.server_name = sni;
    // A borrowed pointer that must not be freed; it is null when the peer sent no certificate.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    info_.peer_certificate = CertificateDER(peer);
    // Both ends hash the server's certificate, its own on the server and the peer's on the client,
    // so the two values match on one connection. If hashing fails, the field stays empty and the
    // handshake still succeeds.
    X509* server_cert = server ? SSL_get_certificate(ssl_) : peer;
    if (server_cert) {
      if (auto hash = EndPointHash(server_cert)) info_.server_end_point = std::move(*hash);
    }
  }

  std::unique_ptr<Stream> raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BioState bio_state_;
  TLSInfo info_;
};

int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  // The wire form of a protocol list: a length byte of 8, then the eight characters. It is static
  // because *out may point into it after the callback has returned.
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // The choice goes to a local first, since OpenSSL sets it even without a match. A client
  // offering h2 and http/1.1 gets http/1.1; one offering only h2 takes the branch below.
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // The client offers only other protocols: go on without ALPN; it will
    // find out from the answer.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Options every context of ours shares.
void CommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // SSL_OP_IGNORE_UNEXPECTED_EOF treats a connection closed without close_notify as an orderly
  // end, so TLSStream::Read returns 0 there; it depends on BioCtrl reporting the end of the
  // stream.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Record buffers only while a record is on its way: an idle connection
  // holds none.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

// Calls `f` with each certificate of the PEM text; other blocks are
// skipped. Returns how many there were.
template <class F>
size_t ForEachPEMCertificate(std::string_view pem, F f) {
  // The BIO reads the caller's memory without copying it, which is fine because it is freed before
  // this function returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  size_t count = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Reading stops at the end of the text and also at the first certificate that does not parse,
    // so later ones are neither visited nor counted.
    if (!cert) break;
    // The certificate is lent for the duration of the call: f must copy it or take a reference to
    // keep it.
    f(cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  // Running off the end leaves an error in the queue, which would otherwise show up as the cause
  // of some later failure.
  ERR_clear_error();
  return count;
}

// The first bytes of a TLS connection are a handshake record (0x16); a
// plain-HTTP client starts with an upper-case method name.
bool LooksLikePlainHTTP(std::string_view first) {
  // One byte decides: 'G' of GET is 71 and lies within 65 to 90, a handshake record's 22 does not.
  // Empty input is not HTTP.
  return !first.empty() && first[0] >= 'A' && first[0] <= 'Z';
}

}  // namespace

// Sorts OpenSSL's verification codes by what the user would have to change: the trusted issuers,
// the name, or the certificate itself. A self-signed server certificate gives kTLSCA, an expired
// one kTLSCertificate.
Kind VerifyResultKind(long v) {
  switch (v) {
    case X509_V_OK:
      return Kind::kNone;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Kind::kTLSCA;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return Kind::kTLSName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return Kind::kTLSCertificate;
    default:
      // Codes not listed still count as a verification failure, never as success.
      return Kind::kTLSVerify;
  }
}

size_t CountPEMCertificates(std::string_view pem) {
  return ForEachPEMCertificate(pem, [](X509*) {});
}

Result<std::string> TLSServerEndPoint(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p, a local copy, so the caller's view is untouched.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error::New("tls: parse certificate: " + OpenSSLError());
  return EndPointHash(cert.get());
}

Result<std::string> FirstPEMCertificate(std::string_view pem) {
  std::string der;
  ForEachPEMCertificate(pem, [&](X509* cert) {
    // The walk cannot be stopped early, so later certificates are visited and ignored.
    if (der.empty()) der = CertificateDER(cert);
  });
  if (der.empty()) return Error::New("tls: no certificate in PEM data");
  return der;
}

Status VerifyCertificateName(std::string_view der, std::string_view host) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error::New("tls: parse certificate: " + OpenSSLError());
  std::string name(host);
  // Addresses and host names are compared with different certificate entries, hence two checks.
  // For host names the flag still allows *.example.com but not f*.example.com.
  int ok = IsIPLiteral(name) ? X509_check_ip_asc(cert.get(), name.c_str(), 0)
                             : X509_check_host(cert.get(), name.data(), name.size(),
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  // The checks return 1 for a match, 0 for none and a negative number for an error; everything but
  // 1 is reported as a name mismatch.
  if (ok != 1) return Error::New("tls: certificate is not valid for " + name, Kind::kTLSName);
  return base::Ok();
}

struct TLSServerConfig::Impl {
  SSL_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so Load can return early at any point and leave the
  // cleanup to Impl.
  ~Impl() { SSL_CTX_free(ctx); }
};

TLSServerConfig::TLSServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSServerConfig::~TLSServerConfig() = default;

Result<std::shared_ptr<const TLSServerConfig>> TLSServerConfig::Load(const std::string& cert_file,
                                                                     const std::string& key_file) {
  auto impl = std::make_unique<Impl>();
  ERR_clear_error();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return Error::New("tls: " + OpenSSLError());
  CommonOptions(impl->ctx);
  SSL_CTX_set_num_tickets(impl->ctx, 0);
  // No session is kept past its connection: a cache would hold the
  // sessions of a flood of connections for minutes after they closed.
  SSL_CTX_set_session_cache_mode(impl->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(impl->ctx, SelectHTTP11, nullptr);
  // The file holds the server's own certificate first and then its intermediates. It must be
  // loaded before the key, which is compared with it below.
  if (SSL_CTX_use_certificate_chain_file(impl->ctx, cert_file.c_str()) != 1) {
    return Error::New("tls: load certificate " + cert_file + ": " + OpenSSLError());
  }
  BIO* key_bio = BIO_new_file(key_file.c_str(), "r");
  if (!key_bio) return Error::New("tls: load key " + key_file + ": " + OpenSSLError());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!key) return Error::New("tls: load key " + key_file + ": " + OpenSSLError());
  // The context takes its own reference to the key, so the guard drops only ours, on success as on
  // failure.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  // Checked separately so that a mismatch gets a plain text of its own instead of OpenSSL's
  // wording.
  if (X509_check_private_key(SSL_CTX_get0_certificate(impl->ctx), key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match certificate");
  }
  if (SSL_CTX_use_PrivateKey(impl->ctx, key) != 1) {
    return Error::New("tls: load key " + key_file + ": " + OpenSSLError());
  }
  return std::shared_ptr<const TLSServerConfig>(new TLSServerConfig(std::move(impl)));
}

Result<std::unique_ptr<Stream>> TLSServerHandshake(const TLSServerConfig& config, std::unique_ptr<Stream> raw,
                                                   const base::Context& ctx, std::optional<base::TimePoint> deadline,
                                                   std::unique_ptr<Stream>* plain) {
  // Read the first bytes ourselves to tell a plain-HTTP client from a TLS one.
  raw->SetReadDeadline(deadline);
  // The deadline is a point in time, so this read and the handshake after it share one limit
  // rather than getting one each.
  raw->SetContext(ctx);
  char first[512];
  auto n = raw->Read(first, sizeof first);
  raw->SetReadDeadline(std::nullopt);
  raw->SetContext(base::Background());
  if (!n) return Error::Wrap("tls: handshake", n.error());
  if (*n == 0) return Error::New("tls: handshake: connection closed", Kind::kProtocol);
  std::string prefix(first, *n);
  if (LooksLikePlainHTTP(prefix)) {
    // Without a place to put the plain stream, raw is destroyed on return, which drops the
    // connection; the error is the same either way.
    if (plain) *plain = std::make_unique<ReplayStream>(std::move(raw), std::move(prefix));
    return ErrPlainHTTP;
  }
  // The bytes already taken from the socket go in as the prefix; without them OpenSSL would miss
  // the start of the client's hello.
  auto tls = std::make_unique<TLSStream>(std::move(raw), config.impl().ctx, std::move(prefix));
  ZV_TRY(tls->Handshake(true, ctx, deadline));
  return std::unique_ptr<Stream>(std::move(tls));
}

// A TLS record's header, and the most of a first record waited for before
// the session is made (a record's largest ciphertext).
constexpr size_t kRecordHeader = 5;
// The sum is 18432, so with its header the collected first record stays within 18437 bytes,
// whatever length a client declares.
constexpr size_t kMaxFirstRecord = 16384 + 2048;

// The connection moves through three holders: raw while the first record is collected, tls during
// the handshake, done once it can be taken. Each move empties the one before, and Step reads its
// stage from which of them is set.
struct TLSServerAccept::Impl {
  std::shared_ptr<const TLSServerConfig> config;
  std::unique_ptr<Stream> raw;  // until the first record has come
  std::string first;            // its bytes so far
  std::unique_ptr<TLSStream> tls;
  std::unique_ptr<Stream> done;
  // Kept apart from the streams so that fd() answers at every stage, even after Take.
  int fd = -1;
};

TLSServerAccept::TLSServerAccept(std::shared_ptr<const TLSServerConfig> config, std::unique_ptr<Stream> raw)
    : impl_(std::make_unique<Impl>()) {
  // Read before raw is moved away below.
  impl_->fd = raw->fd();
  impl_->config = std::move(config);
  impl_->raw = std::move(raw);
}

TLSServerAccept::~TLSServerAccept() = default;

int TLSServerAccept::fd() const { return impl_->fd; }

Result<TLSServerAccept::Want> TLSServerAccept::Step() {
  Impl& m = *impl_;
  // Also the answer after ErrPlainHTTP, when done holds the replaying stream.
  if (m.done) return Want::kDone;
  // Deadlines already passed: every read and write returns at once.
  const base::TimePoint passed{};
  if (!m.tls) {
    // All three holders are empty once Take has handed the stream over, so a further Step ends
    // here.
    if (!m.raw) return Error::New("tls: handshake: no stream", Kind::kProtocol);
    m.raw->SetContext(base::Background());
    // The session (and its record buffers) is made only once the client's
    // first record is here whole: a client that sends its hello slowly
    // holds these few bytes meanwhile, not a session.
    while (true) {
      size_t need = kRecordHeader;
      if (m.first.size() >= kRecordHeader) {
        auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(m.first[i])); };
        // The header's last two bytes are the record length, high byte first: 0x02 0x00 is 512, so
        // need becomes 517. The cast in b keeps bytes from 0x80 up from turning negative. A
        // declared length above the cap only means the session starts with part of the record.
        need = kRecordHeader + std::min<size_t>(b(3) << 8 | b(4), kMaxFirstRecord);
      }
      // Plain HTTP shows in the first byte and must not wait for a length, since its fourth and
      // fifth bytes are just text.
      if (!m.first.empty() && (LooksLikePlainHTTP(m.first) || m.first.size() >= need)) break;
      char buf[512];
      m.raw->SetDeadline(passed);
      // Never asks for more than the record still lacks: first up to 5 bytes for the header, then
      // the body in pieces of at most 512.
      auto n = m.raw->Read(buf, std::min(sizeof buf, need - m.first.size()));
      m.raw->SetDeadline(std::nullopt);
      // Nothing more has arrived; first keeps what came so far and the next Step adds to it.
      if (!n && n.error().Is(ErrIOTimeout)) return Want::kRead;
      if (!n) return Error::Wrap("tls: handshake", n.error());
      if (*n == 0) return Error::New("tls: handshake: connection closed", Kind::kProtocol);
      m.first.append(buf, *n);
    }
    std::string prefix = std::move(m.first);
    if (LooksLikePlainHTTP(prefix)) {
      m.done = std::make_unique<ReplayStream>(std::move(m.raw), std::move(prefix));
      return ErrPlainHTTP;
    }
    m.tls = std::make_unique<TLSStream>(std::move(m.raw), m.config->impl().ctx, std::move(prefix));
  }
  m.tls->SetDeadline(passed);
  auto want = m.tls->AcceptStep();
  // Cleared after each step, or the finished stream would start life with a deadline already
  // passed.
  m.tls->SetDeadline(std::nullopt);
  if (want && *want == Want::kDone) m.done = std::move(m.tls);
  return want;
}

// Null until Step has reported kDone or ErrPlainHTTP, and null again on a second call.
std::unique_ptr<Stream> TLSServerAccept::Take() { return std::move(impl_->done); }

Result<std::unique_ptr<Stream>> TLSClientHandshake(const TLSClientConfig& config, std::unique_ptr<Stream> raw,
                                                   const base::Context& ctx, std::optional<base::TimePoint> deadline) {
  // An empty name is refused up front, because without one the handshake could check the issuer
  // but not whom the certificate belongs to.
  if (config.server_name.empty()) return Error::New("tls: no server name to verify");
  ERR_clear_error();
  SSL_CTX* ssl_ctx = SSL_CTX_new(TLS_client_method());
  if (!ssl_ctx) return Error::New("tls: " + OpenSSLError());
  // Covers the early returns; on success the TLSStream's own reference keeps the context alive
  // after this one is dropped.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_guard(ssl_ctx, SSL_CTX_free);
  CommonOptions(ssl_ctx);
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
  if (!config.no_system_store && SSL_CTX_load_verify_file(ssl_ctx, kSystemCAFile) != 1) {
    std::string text = "tls: load ";
    text += kSystemCAFile;
    text += ": ";
    text += OpenSSLError();
    return Error::New(text);
  }
  // These add to the same store as the system's authorities; with no_system_store set they and
  // ca_pem are the only ones trusted.
  for (const auto& file : config.ca_files) {
    if (SSL_CTX_load_verify_file(ssl_ctx, file.c_str()) != 1) {
      return Error::New("tls: load CA file " + file + ": " + OpenSSLError());
    }
  }
  if (!config.ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ssl_ctx);
    // The store takes its own reference, so the walk may free each certificate afterwards. Text
    // without any certificate is an error, not an empty addition.
    if (ForEachPEMCertificate(config.ca_pem, [store](X509* cert) { X509_STORE_add_cert(store, cert); }) == 0) {
      return Error::New("tls: CA certificates: no certificate in PEM data");
    }
  }
  // Setting either file asks for a client certificate, so giving just one of them fails here
  // instead of silently connecting without it.
  if (!config.cert_file.empty() || !config.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ssl_ctx, config.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ssl_ctx) != 1) {
      return Error::New("tls: load client certificate: " + OpenSSLError("private key does not match certificate"));
    }
  }
  if (!config.alpn.empty()) {
    std::string wire;
    for (const auto& proto : config.alpn) {
      // Each name is preceded by one length byte, hence the limit of 255: h2 and http/1.1 become 3
      // + 9 = 12 bytes.
      if (proto.empty() || proto.size() > 255) return Error::New("tls: invalid ALPN protocol");
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    SSL_CTX_set_alpn_protos(ssl_ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }

  // Created only now because a session copies the context's settings when it is made; later
  // changes to the context would not all reach it.
  auto tls = std::make_unique<TLSStream>(std::move(raw), ssl_ctx, "");
  SSL* ssl = tls->ssl();
  std::string name = config.server_name;
  // Takes the brackets off an IPv6 literal, [::1] becoming ::1, since certificates and the address
  // parser use the bare form.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPLiteral(name)) {
    // No server name is sent for an address: that TLS extension carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Error::New("tls: invalid IP " + name);
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Two separate settings: the first is the name the certificate must match, the second the name
    // sent so that the server can choose its certificate.
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return Error::New("tls: invalid server name " + name);
    }
  }
  ZV_TRY(tls->Handshake(false, ctx, deadline));
  return std::unique_ptr<Stream>(std::move(tls));
}

}  // namespace zivudez::net
