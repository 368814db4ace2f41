// TLS over any Stream, on OpenSSL 3.
//
// Clients: TLS 1.2 minimum, the system trust store plus optional PEM files,
// SNI, host-name or IP verification. Servers: a certificate chain and key
// from PEM files, TLS 1.2 minimum, no TLS 1.3 session tickets, ALPN offers
// only "http/1.1". Verification failures carry the kinds tls_ca, tls_name,
// tls_certificate and tls_verify; a broken exchange is kind protocol.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/stream.h"

namespace zivudez::net {

// The system trust store.
inline constexpr const char* kSystemCAFile = "/etc/ssl/certs/ca-certificates.crt";

// The server's handshake saw a plain-HTTP request instead of a ClientHello.
// Kind protocol.
extern const base::Error ErrPlainHTTP;

// What a finished handshake established; a TLS stream's Stream::TLS().
struct TLSInfo {
  std::string version;      // "TLSv1.2", "TLSv1.3"
  std::string cipher;       // OpenSSL's cipher name
  std::string alpn;         // negotiated protocol, "" when none
  std::string server_name;  // SNI: what the client asked for
  // tls-server-end-point channel binding (RFC 5929) of the server's
  // certificate: the certificate's hash with its signature's digest (for
  // RSA-PSS the digest of its parameters), SHA-256 for MD5 and SHA-1 (and
  // when the digest is undefined). The client sees
  // the peer's, the server its own.
  std::string server_end_point;
  // DER of the peer's leaf certificate, "" when it sent none.
  std::string peer_certificate;
};

// The tls-server-end-point hash of a DER certificate.
base::Result<std::string> TLSServerEndPoint(std::string_view certificate_der);
// The first certificate of PEM text (a chain's leaf), in DER.
base::Result<std::string> FirstPEMCertificate(std::string_view pem);
// Whether a DER certificate is valid for `host` by the rules a client
// applies to a server: a DNS name against the certificate's names (no
// partial wildcards), an IP literal against its addresses. Kind tls_name.
base::Status VerifyCertificateName(std::string_view certificate_der, std::string_view host);

class TLSServerConfig {
 public:
  // Loads the chain (leaf first) and the key; a key that does not match the
  // certificate, or an unreadable file, is an error.
  static base::Result<std::shared_ptr<const TLSServerConfig>> Load(const std::string& cert_chain_pem_file,
                                                                   const std::string& key_pem_file);
  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TLSServerConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TLS stream is one OpenSSL session: reads and writes must not run at the
// same time on two threads; Shutdown() may come from any thread.

// Runs the server side of the handshake over `raw` until `deadline` or the
// context's end. On success the TLS stream owns `raw` and has no deadline.
// When the first bytes are a plain-HTTP request, fails with ErrPlainHTTP and,
// if `plain` is given, hands back the raw stream through it, replaying the
// bytes already read, so the caller can answer in plain HTTP.
base::Result<std::unique_ptr<Stream>> TLSServerHandshake(const TLSServerConfig& config, std::unique_ptr<Stream> raw,
                                                         const base::Context& ctx,
                                                         std::optional<base::TimePoint> deadline,
                                                         std::unique_ptr<Stream>* plain = nullptr);

// The server side of the handshake for a caller that waits for the socket
// itself (an event loop): Step never blocks, it runs the handshake as far as
// the bytes at hand allow. The deadline is the caller's to keep.
class TLSServerAccept {
 public:
  enum class Want { kDone, kRead, kWrite };

  TLSServerAccept(std::shared_ptr<const TLSServerConfig> config, std::unique_ptr<Stream> raw);
  ~TLSServerAccept();
  TLSServerAccept(const TLSServerAccept&) = delete;
  TLSServerAccept& operator=(const TLSServerAccept&) = delete;

  // kDone: Take() gives the TLS stream. kRead, kWrite: call again once the
  // socket is readable or writable. ErrPlainHTTP: the client spoke plain
  // HTTP, and Take() gives the raw stream replaying the bytes already read.
  // Any other error: the handshake failed.
  base::Result<Want> Step();
  std::unique_ptr<Stream> Take();
  // The socket's descriptor.
  int fd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TLSClientConfig {
  // SNI and verification: a DNS name is matched against the certificate's
  // names, an IP literal (IPv6 without brackets) against its IP addresses.
  std::string server_name;
  // PEM files trusted in addition to the system store.
  std::vector<std::string> ca_files;
  // PEM certificates trusted in addition, read once by the caller.
  std::string ca_pem;
  // Trust only ca_files, not the system store (test fixtures).
  bool no_system_store = false;
  // Protocols to offer by ALPN; none by default.
  std::vector<std::string> alpn;
  // Client certificate and key (PEM), both or neither.
  std::string cert_file;
  std::string key_file;
};

// Runs the client side of the handshake over `raw` until `deadline` or the
// context's end. On success the TLS stream owns `raw`.
base::Result<std::unique_ptr<Stream>> TLSClientHandshake(const TLSClientConfig& config, std::unique_ptr<Stream> raw,
                                                         const base::Context& ctx,
                                                         std::optional<base::TimePoint> deadline);

// The number of certificates that PEM text holds (what ca_pem would add).
size_t CountPEMCertificates(std::string_view pem);

// The kind for an OpenSSL X509_V_ERR_* verify result (X509_V_OK: kNone).
base::Kind VerifyResultKind(long verify_result);

}  // namespace zivudez::net
