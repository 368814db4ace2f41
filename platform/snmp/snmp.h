// An SNMP manager for reading tables: SNMPv2c, and SNMPv3 with the
// user-based security model at level authPriv (HMAC-SHA-256-192, AES-128
// in CFB mode), GetBulk of OIDs, over a connected UDP socket.
//
// One Client is one session: it resolves and opens its socket on Connect,
// discovers the agent's engine on the first v3 request, and keeps nothing
// beyond its own life (keys, engine, clock). Every wait ends at the request
// time-out or the settings' context. Answers are matched by message id and
// request id and, in v3, authenticated before use; anything else that
// arrives is ignored until the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace zivudez::net {
class Resolver;
class Stream;
}  // namespace zivudez::net

namespace zivudez::snmp {

// Fixed limits of the decoder.
inline constexpr size_t kMaxDatagram = 65535;      // bytes of one message
inline constexpr size_t kMaxOIDComponents = 128;   // sub-identifiers of an OID
inline constexpr size_t kMaxBindings = 1024;       // variable bindings of one PDU
inline constexpr size_t kMaxEngineID = 32;         // bytes (RFC 3411)
inline constexpr size_t kMaxUserName = 32;         // bytes (RFC 3414)

// Anything that breaks the encoding or these limits.
extern const base::Error ErrMalformed;
// No answer within the request time-out: kind timeout.
extern const base::Error ErrTimeout;
// The agent answered with a Report PDU (v3): wrong user, digest, key or
// engine. The text names the report's counter.
extern const base::Error ErrReport;

// BER tags of binding values.
enum Syntax : uint8_t {
  kInteger = 0x02,
  kOctetString = 0x04,
  kNull = 0x05,
  kObjectIdentifier = 0x06,
  kIPAddress = 0x40,
  kCounter32 = 0x41,
  kGauge32 = 0x42,
  kTimeTicks = 0x43,
  kOpaque = 0x44,
  kCounter64 = 0x46,
  kUnsigned32 = 0x47,
  kNoSuchObject = 0x80,
  kNoSuchInstance = 0x81,
  kEndOfMibView = 0x82,
};

struct Binding {
  std::string oid;  // dotted, with one leading dot: ".1.3.6.1.2.1.43"
  uint8_t syntax = kNull;
  int64_t integer = 0;   // kInteger
  uint64_t number = 0;   // kCounter32, kGauge32, kTimeTicks, kCounter64, kUnsigned32
  std::string bytes;     // kOctetString, kOpaque; kIPAddress as its four bytes
  std::string text;      // kObjectIdentifier as dotted text, kIPAddress as a dotted quad

  bool operator==(const Binding&) const = default;
};

enum PDUType : uint8_t {
  kGetRequest = 0xA0,
  kGetNextRequest = 0xA1,
  kResponse = 0xA2,
  kGetBulkRequest = 0xA5,
  kReport = 0xA8,
};

struct PDU {
  uint8_t type = kGetRequest;
  int32_t request_id = 0;
  // non-repeaters and max-repetitions in a GetBulk request.
  int32_t error_status = 0;
  int32_t error_index = 0;
  std::vector<Binding> bindings;
};

// version 1 (v2c) with a community string.
struct CommunityMessage {
  int32_t version = 1;
  std::string community;
  PDU pdu;
};

// msgFlags bits.
inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;
inline constexpr uint8_t kFlagReportable = 0x04;

struct USMParameters {
  std::string engine_id;
  int32_t engine_boots = 0;
  int32_t engine_time = 0;
  std::string user_name;
  std::string auth_params;
  std::string priv_params;
};

struct ScopedPDU {
  std::string context_engine_id;
  std::string context_name;
  PDU pdu;
};

// An SNMPv3 message as received: header, security parameters, and the
// scoped PDU either in clear or still encrypted.
struct V3Message {
  int32_t msg_id = 0;
  int32_t max_size = 0;
  uint8_t flags = 0;
  int32_t security_model = 3;
  USMParameters usm;
  // Where msgAuthenticationParameters' bytes lie in the datagram.
  size_t auth_offset = 0;
  std::optional<ScopedPDU> plaintext;
  std::string encrypted;
};

// Decoders of outside bytes; each refuses trailing data and anything beyond
// the fixed limits with ErrMalformed.
base::Result<CommunityMessage> DecodeCommunityMessage(std::string_view datagram);
base::Result<V3Message> DecodeV3Message(std::string_view datagram);
base::Result<USMParameters> DecodeUSMParameters(std::string_view bytes);
base::Result<ScopedPDU> DecodeScopedPDU(std::string_view bytes);
// The msgVersion of a datagram: 1 for v2c, 3 for v3.
base::Result<int32_t> MessageVersion(std::string_view datagram);

base::Result<std::string> EncodePDU(const PDU& pdu);
base::Result<std::string> EncodeCommunityMessage(const CommunityMessage& message);

// Keys of the user-based security model with SHA-256 (RFC 3414 A.2 with
// the hash of RFC 7860): the pass phrase stretched over 1 MiB, then
// localised to an engine.
std::string PasswordToKeySHA256(std::string_view passphrase);
std::string LocalizeKeySHA256(std::string_view key, std::string_view engine_id);

enum class Version { kV2c, kV3 };
enum class SecurityLevel { kAuthPriv };
enum class AuthProtocol { kHMACSHA256 };  // HMAC-SHA-256-192, RFC 7860
enum class PrivProtocol { kAES128 };      // AES-128-CFB, RFC 3826

struct Settings {
  std::string target;  // host name or IP literal
  uint16_t port = 161;
  Version version = Version::kV2c;
  std::string community;
  // Each request waits this long for its answer; `retries` more sends of
  // the same request follow a time-out.
  base::Duration timeout = std::chrono::seconds(2);
  int retries = 0;
  // The largest number of OIDs one request may carry.
  int max_oids = 32;
  int max_repetitions = 10;
  // Bounds every wait of the session.
  base::Context context;
  // SNMPv3.
  SecurityLevel security_level = SecurityLevel::kAuthPriv;
  std::string username;
  AuthProtocol auth_protocol = AuthProtocol::kHMACSHA256;
  std::string auth_passphrase;
  PrivProtocol priv_protocol = PrivProtocol::kAES128;
  std::string priv_passphrase;
  // Null: the system resolver.
  std::shared_ptr<net::Resolver> resolver;
};

struct Response {
  int32_t error_status = 0;
  int32_t error_index = 0;
  std::vector<Binding> bindings;
};

class Client {
 public:
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the settings, resolves the target and opens the UDP socket. No
  // datagram is sent.
  base::Status Connect();
  // One GetBulk request. The agent's error-status comes back in the
  // response; failures are transport errors, ErrTimeout, ErrReport, or the
  // context's error.
  base::Result<Response> GetBulk(const std::vector<std::string>& oids, int non_repeaters, int max_repetitions);
  void Close();

  const Settings& settings() const { return settings_; }

 private:
  struct Engine;
  base::Result<PDU> Exchange(PDU request);
  base::Result<PDU> ExchangeCommunity(const PDU& request);
  base::Result<PDU> ExchangeV3(const PDU& request);
  base::Status Discover();
  // Sends `datagram` and hands each arriving one to `accept` until it
  // returns a PDU or an error (nullopt: ignore it and wait on).
  using Accept = std::function<std::optional<base::Result<PDU>>(std::string_view datagram)>;
  base::Result<PDU> SendAndWait(const std::string& datagram, const Accept& accept);

  Settings settings_;
  std::unique_ptr<net::Stream> stream_;
  std::unique_ptr<Engine> engine_;
  int32_t next_id_ = 0;
  uint64_t salt_ = 0;
};

}  // namespace zivudez::snmp
