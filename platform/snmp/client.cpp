/*
 * Runs one SNMP session over a single UDP stream. Connect has to succeed first; GetBulk then
 * builds a PDU, and Exchange stamps its request id and picks the community or the v3 path. Both
 * paths hand finished bytes to SendAndWait together with a callback that judges each arriving
 * datagram. The first v3 request runs Discover, which fills engine_ with the agent's id, clock and
 * derived keys for ExchangeV3 to use until Close. Requests advance next_id_, and v3 encryption
 * advances salt_, both without a lock, so calls on one Client must not overlap.
 */
#include <openssl/evp.h>

#include <cstring>

#include "platform/base/ids.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"
#include "platform/net/url.h"
#include "platform/snmp/ber.h"
#include "platform/snmp/snmp.h"

namespace zivudez::snmp {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;

const Error ErrTimeout = Error::Sentinel("SNMP request timed out", Kind::kTimeout);
const Error ErrReport = Error::Sentinel("SNMP agent sent a report", Kind::kProtocol);

namespace {

// Announced in the header of each v3 message; it does not bound reads, which accept up to
// kMaxDatagram (65535) bytes.
constexpr int32_t kMaxMessageSize = 65507;
constexpr size_t kAuthParamsSize = 24;  // HMAC-SHA-256 cut to 192 bits
constexpr size_t kSaltSize = 8;
constexpr size_t kMinPassphrase = 8;

// usmStats counters a Report names.
constexpr std::string_view kNotInTimeWindow = ".1.3.6.1.6.3.15.1.1.2.0";

// Puts the most significant byte first whatever the host's order: 0x01020304 is shifted by 24, 16,
// 8 and 0 and gives the bytes 01 02 03 04.
std::string BigEndian32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}

// AES-128 in CFB mode with a 128-bit feedback: no padding, the output as
// long as the input.
Result<std::string> AESCFB(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  // The cipher reads 16 bytes each from key and iv without being told their lengths, so callers
  // must supply that much. ExchangeV3 passes a key cut to 16 bytes and an IV of 4 + 4 + 8.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Error::New("cipher context unavailable");
  std::string out(in.size(), '\0');
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  // Freed before ok is looked at, so that success and failure both release the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::New("AES-CFB failed");
  return out;
}

// The message must hold zeros where the digest belongs, when signing as well as when checking;
// otherwise the two sides hash different bytes.
std::string Digest(std::string_view key, std::string_view message) {
  return base::HMACSHA256(key, message).substr(0, kAuthParamsSize);
}

// Builds from the inside out, since a TLV needs its finished content. The security parameters are
// a SEQUENCE wrapped once more in an OCTET STRING, while data_tlv goes in unchanged: a clear
// scoped PDU from Discover, an OCTET STRING of ciphertext from ExchangeV3.
std::string EncodeV3(int32_t msg_id, uint8_t flags, const USMParameters& usm, std::string_view data_tlv) {
  std::string header = ber::TLV(ber::kSequence, ber::Integer(msg_id) + ber::Integer(kMaxMessageSize) +
                                                    ber::OctetString(std::string(1, static_cast<char>(flags))) +
                                                    ber::Integer(3));
  std::string params =
      ber::TLV(ber::kSequence, ber::OctetString(usm.engine_id) + ber::Integer(usm.engine_boots) +
                                   ber::Integer(usm.engine_time) + ber::OctetString(usm.user_name) +
                                   ber::OctetString(usm.auth_params) + ber::OctetString(usm.priv_params));
  return ber::TLV(ber::kSequence, ber::Integer(3) + header + ber::OctetString(params) + std::string(data_tlv));
}

// The pdu must already be a complete TLV, as it is appended as it stands; the context name is left
// empty.
std::string ScopedTLV(std::string_view engine_id, std::string_view pdu) {
  return ber::TLV(ber::kSequence, ber::OctetString(engine_id) + ber::OctetString("") + std::string(pdu));
}

// A report without bindings still gets printable text, which can never equal kNotInTimeWindow.
std::string ReportName(const PDU& pdu) { return pdu.bindings.empty() ? "(no counter)" : pdu.bindings[0].oid; }

}  // namespace

std::string PasswordToKeySHA256(std::string_view passphrase) {
  // An empty phrase would make the modulo below divide by zero.
  if (passphrase.empty()) return {};
  constexpr size_t kStretch = 1 << 20;
  std::string stretched(kStretch, '\0');
  // Repeats the phrase until the buffer is full and cuts the last copy where needed: 8 bytes fit
  // exactly 131072 times, 10 bytes end in a partial copy.
  for (size_t i = 0; i < kStretch; ++i) stretched[i] = passphrase[i % passphrase.size()];
  return base::SHA256(stretched);
}

// Hashes key, engine id and key again, which ties the result to one engine. Discover therefore
// derives keys only once it knows the id.
std::string LocalizeKeySHA256(std::string_view key, std::string_view engine_id) {
  std::string data(key);
  data += engine_id;
  data += key;
  return base::SHA256(data);
}

// The values boots and time are those reported at synced_at, so the three must be replaced
// together or Time() drifts from the agent's clock.
struct Client::Engine {
  std::string id;
  int32_t boots = 0;
  int32_t time = 0;
  base::TimePoint synced_at;
  std::string auth_key;  // localised
  std::string priv_key;  // localised, first 16 bytes used

  // Advances the reported time by the whole seconds since the sync: 100 reported 7 seconds ago
  // gives 107. The sum is made in 64 bits and held at INT32_MAX, so it cannot overflow.
  int32_t Time() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - synced_at).count();
    int64_t t = static_cast<int64_t>(time) + elapsed;
    return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
  }
};

Client::Client(Settings settings) : settings_(std::move(settings)) {}

Client::~Client() { Close(); }

// Works without a connection and can be repeated. Dropping engine_ makes the first v3 request
// after another Connect discover the agent anew.
void Client::Close() {
  if (stream_) stream_->Close();
  stream_.reset();
  engine_.reset();
}

Status Client::Connect() {
  if (stream_) return Error::New("snmp: already connected");
  if (settings_.target.empty()) return Error::New("snmp: no target host");
  if (settings_.timeout <= base::Duration::zero()) return Error::New("snmp: time-out must be positive");
  if (settings_.retries < 0 || settings_.max_oids < 1 || settings_.max_repetitions < 0) {
    return Error::New("snmp: invalid request limits");
  }
  if (settings_.version == Version::kV3) {
    if (settings_.username.empty() || settings_.username.size() > kMaxUserName) {
      return Error::New("snmp: SNMPv3 user name must have 1 to 32 bytes");
    }
    if (settings_.auth_passphrase.size() < kMinPassphrase || settings_.priv_passphrase.size() < kMinPassphrase) {
      return Error::New("snmp: SNMPv3 pass phrases need at least 8 bytes");
    }
  }
  // One draw serves two starting points: 4 bytes for the ids and 8 for the salt. The copies below
  // rely on the total of 12.
  ZV_ASSIGN(auto random, base::RandomBytes(12));
  uint32_t id = 0;
  std::memcpy(&id, random.data(), 4);
  // Keeping 30 bits leaves the id non-negative, as DecodeV3Message requires of a message id;
  // 0xffffffff becomes 0x3fffffff.
  next_id_ = static_cast<int32_t>(id & 0x3fffffff);
  std::memcpy(&salt_, random.data() + 4, 8);

  net::Dialer dialer;
  dialer.timeout = settings_.timeout;
  dialer.resolver = settings_.resolver;
  ZV_ASSIGN(stream_, dialer.Dial(settings_.context, "udp",
                                 net::JoinHostPort(settings_.target, std::to_string(settings_.port))));
  stream_->SetContext(settings_.context);
  return base::Ok();
}

Result<Response> Client::GetBulk(const std::vector<std::string>& oids, int non_repeaters, int max_repetitions) {
  if (oids.empty() || oids.size() > static_cast<size_t>(settings_.max_oids)) {
    return Error::New("snmp: a request carries 1 to " + std::to_string(settings_.max_oids) + " OIDs");
  }
  if (non_repeaters < 0 || max_repetitions < 0) return Error::New("snmp: negative GetBulk counts");
  PDU request;
  request.type = kGetBulkRequest;
  request.error_status = non_repeaters;
  request.error_index = max_repetitions;
  // The bindings keep their default syntax kNull, so each OID goes out with a null value.
  for (const std::string& oid : oids) {
    Binding b;
    b.oid = oid;
    request.bindings.push_back(std::move(b));
  }
  ZV_ASSIGN(PDU answer, Exchange(std::move(request)));
  Response response;
  response.error_status = answer.error_status;
  response.error_index = answer.error_index;
  response.bindings = std::move(answer.bindings);
  return response;
}

// Takes the request by value in order to stamp it. The increment wraps from 0x3fffffff to 0 and so
// stays in range.
Result<PDU> Client::Exchange(PDU request) {
  if (!stream_) return Error::New("snmp: not connected");
  request.request_id = next_id_;
  next_id_ = (next_id_ + 1) & 0x3fffffff;
  return settings_.version == Version::kV3 ? ExchangeV3(request) : ExchangeCommunity(request);
}

// Makes retries + 1 attempts with identical bytes, so a late answer to an earlier send still
// matches. With retries at 2 and a 2-second time-out, the reads wait about 6 seconds in total.
Result<PDU> Client::SendAndWait(const std::string& datagram, const Accept& accept) {
  std::string buf(kMaxDatagram + 1, '\0');
  for (int attempt = 0; attempt <= settings_.retries; ++attempt) {
    if (settings_.context.Done()) return settings_.context.Err();
    stream_->SetWriteDeadline(base::Clock::now() + settings_.timeout);
    ZV_TRY(stream_->WriteAll(datagram));
    // Set once per attempt, outside the read loop, so that ignored datagrams do not prolong the
    // wait.
    stream_->SetReadDeadline(base::Clock::now() + settings_.timeout);
    while (true) {
      auto n = stream_->Read(buf.data(), buf.size());
      if (!n) {
        // Only a time-out leads to the next attempt; other read errors end the request.
        if (n.error().Is(net::ErrIOTimeout)) break;
        return std::move(n).error();
      }
      // Empty and oversized datagrams are no answer.
      if (*n == 0 || *n > kMaxDatagram) continue;
      // A filled optional ends the wait even when the Result inside it is an error.
      if (auto result = accept(std::string_view(buf.data(), *n))) return std::move(*result);
    }
  }
  return ErrTimeout;
}

Result<PDU> Client::ExchangeCommunity(const PDU& request) {
  CommunityMessage message;
  message.community = settings_.community;
  message.pdu = request;
  ZV_ASSIGN(std::string datagram, EncodeCommunityMessage(message));
  return SendAndWait(datagram, [&](std::string_view in) -> std::optional<Result<PDU>> {
    auto answer = DecodeCommunityMessage(in);
    // Anything that fails to decode or does not match is skipped rather than reported, so a stray
    // datagram cannot fail the request.
    if (!answer || answer->version != 1 || answer->community != settings_.community ||
        answer->pdu.type != kResponse || answer->pdu.request_id != request.request_id) {
      return std::nullopt;
    }
    return std::move(answer->pdu);
  });
}

// Engine discovery: an unauthenticated, empty Get that the agent answers
// with a Report carrying its engine id, boots and time.
Status Client::Discover() {
  PDU probe;
  probe.type = kGetRequest;
  // The probe uses one id both as request id and as message id; the answer is matched by the
  // latter.
  probe.request_id = next_id_;
  int32_t msg_id = next_id_;
  next_id_ = (next_id_ + 1) & 0x3fffffff;
  ZV_ASSIGN(std::string pdu, EncodePDU(probe));
  std::string datagram = EncodeV3(msg_id, kFlagReportable, USMParameters{}, ScopedTLV("", pdu));
  USMParameters found;
  ZV_TRY(SendAndWait(datagram, [&](std::string_view in) -> std::optional<Result<PDU>> {
    auto m = DecodeV3Message(in);
    if (!m || m->msg_id != msg_id || !m->plaintext || m->plaintext->pdu.type != kReport) return std::nullopt;
    if (m->usm.engine_id.empty()) return std::nullopt;
    // Copied out because the decoded message ends with the callback, and the keys are derived
    // after it.
    found = m->usm;
    return std::move(m->plaintext->pdu);
  }));
  auto engine = std::make_unique<Engine>();
  engine->id = found.engine_id;
  engine->boots = found.engine_boots;
  engine->time = found.engine_time;
  engine->synced_at = base::Clock::now();
  engine->auth_key = LocalizeKeySHA256(PasswordToKeySHA256(settings_.auth_passphrase), engine->id);
  engine->priv_key = LocalizeKeySHA256(PasswordToKeySHA256(settings_.priv_passphrase), engine->id).substr(0, 16);
  engine_ = std::move(engine);
  return base::Ok();
}

Result<PDU> Client::ExchangeV3(const PDU& request) {
  // Runs once per connection; the engine is then kept and only its clock is corrected.
  if (!engine_) ZV_TRY(Discover());
  ZV_ASSIGN(std::string pdu, EncodePDU(request));
  bool resynced = false;
  while (true) {
    // Each round builds a new message with its own id, clock and salt around the same encoded PDU,
    // because the clock is part of both the IV and the authenticated bytes.
    Engine& engine = *engine_;
    int32_t msg_id = next_id_;
    next_id_ = (next_id_ + 1) & 0x3fffffff;

    USMParameters usm;
    usm.engine_id = engine.id;
    usm.engine_boots = engine.boots;
    usm.engine_time = engine.Time();
    usm.user_name = settings_.username;
    usm.auth_params = std::string(kAuthParamsSize, '\0');
    std::string salt(kSaltSize, '\0');
    for (size_t i = 0; i < kSaltSize; ++i) salt[i] = static_cast<char>((salt_ >> (56 - 8 * i)) & 0xff);
    // Moves on after each encryption so that the next one under the same key gets a different IV.
    ++salt_;
    usm.priv_params = salt;
    std::string iv = BigEndian32(static_cast<uint32_t>(usm.engine_boots)) +
                     BigEndian32(static_cast<uint32_t>(usm.engine_time)) + salt;
    ZV_ASSIGN(std::string sealed, AESCFB(true, engine.priv_key, iv, ScopedTLV(engine.id, pdu)));
    std::string datagram =
        EncodeV3(msg_id, kFlagAuth | kFlagPriv | kFlagReportable, usm, ber::OctetString(sealed));
    // Decoding our own message yields the position of the zeroed digest field, which varies with
    // the lengths of the fields before it.
    ZV_ASSIGN(V3Message own, DecodeV3Message(datagram));
    // The digest is computed as an argument, before replace writes it, and so still covers the
    // zeros.
    datagram.replace(own.auth_offset, kAuthParamsSize, Digest(engine.auth_key, datagram));

    bool out_of_window = false;
    USMParameters clock;
    auto answer = SendAndWait(datagram, [&](std::string_view in) -> std::optional<Result<PDU>> {
      auto m = DecodeV3Message(in);
      if (!m || m->msg_id != msg_id) return std::nullopt;
      bool authentic = false;
      if ((m->flags & kFlagAuth) && m->usm.engine_id == engine.id && m->usm.user_name == settings_.username &&
          m->usm.auth_params.size() == kAuthParamsSize) {
        std::string copy(in);
        // Restores the zeros the sender hashed over, in a copy because the view is read-only.
        copy.replace(m->auth_offset, kAuthParamsSize, std::string(kAuthParamsSize, '\0'));
        authentic = base::ConstantTimeEqual(Digest(engine.auth_key, copy), m->usm.auth_params);
      }
      if ((m->flags & kFlagAuth) && !authentic) return std::nullopt;
      std::optional<ScopedPDU> scoped = std::move(m->plaintext);
      if (m->flags & kFlagPriv) {
        // The flag and the form of the data must agree, and 8 salt bytes are needed to complete
        // the 16-byte IV.
        if (scoped || m->usm.priv_params.size() != kSaltSize) return std::nullopt;
        std::string in_iv = BigEndian32(static_cast<uint32_t>(m->usm.engine_boots)) +
                            BigEndian32(static_cast<uint32_t>(m->usm.engine_time)) + m->usm.priv_params;
        auto clear = AESCFB(false, engine.priv_key, in_iv, m->encrypted);
        if (!clear) return std::nullopt;
        auto decoded = DecodeScopedPDU(*clear);
        if (!decoded) return std::nullopt;
        scoped = std::move(*decoded);
      }
      if (!scoped) return std::nullopt;
      PDU& got = scoped->pdu;
      if (got.type == kReport) {
        std::string name = ReportName(got);
        if (name == kNotInTimeWindow) {
          // Only an authenticated report may move our clock.
          if (!authentic) return std::nullopt;
          // Allows one clock correction per request. A second such report falls through to
          // ErrReport, which keeps the outer loop to two rounds.
          if (!resynced) {
            out_of_window = true;
            clock = m->usm;
            return std::move(got);
          }
        }
        return Error::Wrap("report " + name, ErrReport);
      }
      // A response at authPriv, to this request.
      if (got.type != kResponse || got.request_id != request.request_id || !authentic || !(m->flags & kFlagPriv)) {
        return std::nullopt;
      }
      return std::move(got);
    });
    if (!answer) return answer;
    if (!out_of_window) return answer;
    resynced = true;
    engine.boots = clock.engine_boots;
    engine.time = clock.engine_time;
    engine.synced_at = base::Clock::now();
  }
}

}  // namespace zivudez::snmp
