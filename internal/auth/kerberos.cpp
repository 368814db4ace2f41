/*
 * Turns one base64 token into an Identity by passing it through a chain of checks in
 * AuthenticateToken, cheap ones on the unencrypted parts first, then decryption by the Kerberos
 * library, then the directory. NewKerberos builds the acceptor, and parseKeytab turns key table
 * bytes into an in-memory KeyTable both at start and for InstallKeytab. A sign-in takes a shared
 * reference to the current table, so an installation can swap it meanwhile. Library calls run
 * under the single lock of Library(), while the identity cache and the table pointer have locks of
 * their own.
 */
#include "internal/auth/kerberos.h"

#include <krb5/krb5.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "internal/auth/config.h"
#include "internal/auth/domain.h"
#include "internal/auth/keytab.h"
#include "internal/auth/replay_cache.h"
#include "internal/auth/spnego.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/net/tls.h"

namespace zivudez::auth {

using base::Error;
using base::Result;

// Shared by nearly all refusals, so the caller can't tell which check failed; only a failed
// directory lookup answers with ErrInvalidLogin instead.
const Error ErrKerberosRejected = Error::Sentinel("Kerberos authentication rejected");

namespace {

constexpr int64_t kSkewSeconds = 120;
constexpr auto kClaimLifetime = std::chrono::seconds(30);
// With this many live entries a further identity is still accepted but not cached, so its next
// sign-in asks the directory again.
constexpr size_t kClaimEntries = 2048;
constexpr int32_t kGSSChecksum = 0x8003;
constexpr uint32_t kDelegationFlag = 1;
// RFC 4120's key usage for the encrypted part of an AP-REP. The number goes into key derivation,
// so with another one the client could not decrypt the reply.
constexpr krb5_keyusage kAPRepUsage = 12;

// 17 and 18 are AES with SHA-1, 19 and 20 AES with SHA-2. RC4, which is 23, falls outside the
// range.
bool AESType(int32_t enctype) { return enctype >= 17 && enctype <= 20; }

// The Kerberos library's state for the whole process: one library context,
// used only under the one verification lock.
struct Krb5 {
  // A krb5_context must not be used by two threads at once, hence one lock around each use of ctx.
  std::mutex mu;
  krb5_context ctx = nullptr;
  // Kept because initialization runs once: later callers find ctx null and parseKeytab reports
  // this text.
  std::string init_error;
};

Krb5& Library() {
  // Never destroyed: key tables may close their handles at exit.
  static Krb5* lib = [] {
    auto* l = new Krb5();
    krb5_error_code code = krb5_init_context(&l->ctx);
    if (code != 0) {
      l->ctx = nullptr;
      l->init_error = "Kerberos library: " + std::string(std::strerror(code));
    }
    return l;
  }();
  return *lib;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// MIT timestamps are 32-bit and wrap in 2038; read as unsigned.
int64_t Timestamp(krb5_timestamp t) { return static_cast<int64_t>(static_cast<uint32_t>(t)); }

// Borrows the bytes without copying, so the string behind the view must outlive the library call
// that gets the result.
krb5_data Data(std::string_view s) {
  krb5_data d{};
  d.length = static_cast<unsigned int>(s.size());
  d.data = const_cast<char*>(s.data());
  return d;
}

std::string Str(const krb5_data& d) { return std::string(d.data != nullptr ? d.data : "", d.length); }

// What a verified AP-REQ leaves for the checks that follow and the reply.
struct Verified {
  std::string client_realm;
  std::vector<std::string> client_name;
  int32_t session_type = 0;
  // Copied out of the ticket, which is freed before the reply is encrypted with this key.
  std::string session_key;
  int32_t checksum_type = 0;
  std::string checksum;
  int64_t ctime = 0;
  int32_t cusec = 0;
  ~Verified() { explicit_bzero(session_key.data(), session_key.size()); }
};

}  // namespace

class Kerberos::KeyTable {
 public:
  // Takes the library lock itself, so the last reference to a table must never be dropped by a
  // thread already holding that lock: the mutex isn't recursive.
  ~KeyTable() {
    for (auto& e : entries) explicit_bzero(e.key.data(), e.key.size());
    if (handle != nullptr) {
      Krb5& lib = Library();
      std::lock_guard lock(lib.mu);
      krb5_kt_close(lib.ctx, handle);
    }
  }
  std::vector<KeytabEntry> entries;
  krb5_keytab handle = nullptr;
};

Kerberos::~Kerberos() = default;

// Rebuilds the hash a GSS-API client puts in its checksum: sixteen zero bytes for the unused
// address fields, the length of the application data as four little-endian bytes, then the data,
// all through MD5. With a 32-byte certificate hash the data is 21 + 32 = 53 bytes, so the length
// is written as 35 00 00 00 in hex.
Result<std::string> channelBinding(std::string_view certificate_der) {
  ZV_ASSIGN(std::string hash, net::TLSServerEndPoint(certificate_der));
  const std::string application = "tls-server-end-point:" + hash;
  std::string input(16, '\0');
  const auto n = static_cast<uint32_t>(application.size());
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  input += application;
  return base::MD5(input);
}

Result<std::unique_ptr<Kerberos>> NewKerberos(Domain* domain, std::string_view certificate_der,
                                              KerberosOptions options) {
  if (domain == nullptr || !domain->config().kerberos || certificate_der.empty())
    return Error::New("Kerberos requires configured domain and HTTPS certificate");
  ZV_TRY(ValidateKerberosConfig(domain->config()));
  const KerberosConfig& section = *domain->config().kerberos;
  // "HTTP/print.zivtest.lan" leaves "print.zivtest.lan", which the certificate has to name;
  // otherwise no acceptor is built.
  const std::string host = section.service_principal.substr(std::string_view("HTTP/").size());
  ZV_TRY(net::VerifyCertificateName(certificate_der, host));

  std::unique_ptr<Kerberos> k(new Kerberos());
  k->domain = domain;
  k->realm_ = section.realm;
  k->service_principal_ = section.service_principal;
  k->keytab_file_ = section.keytab_file;
  k->require_binding_ = section.require_channel_binding;
  k->options_ = std::move(options);
  k->seen_ = std::make_unique<ReplayCache>(k->options_.replay_entries);
  if (!k->options_.now) k->options_.now = [] { return std::chrono::system_clock::now(); };
  if (!k->options_.cache_clock) k->options_.cache_clock = [] { return std::chrono::steady_clock::now(); };
  if (!k->options_.resolve) {
    // Holds the bare pointer, so the Domain must outlive the acceptor.
    k->options_.resolve = [domain](const base::Context& ctx, std::string_view client, std::string_view realm) {
      return domain->ResolveKerberos(ctx, client, realm);
    };
  }
  // Computed once from this certificate; a daemon that changes its certificate needs a new
  // acceptor, or bound clients are refused.
  ZV_ASSIGN(k->binding, channelBinding(certificate_der));

  Result<std::string> file = PrivateFile(k->keytab_file_, kMaxKeytab);
  if (!file) {
    // A missing file gives a working acceptor with a null kt, which refuses tickets until
    // InstallKeytab. Any other read error, or a file that doesn't parse, fails the construction.
    if (file.error().code() == ENOENT) return k;  // installed later through the console
    return file.error();
  }
  ZV_ASSIGN(k->kt, k->parseKeytab(*file));
  explicit_bzero(file->data(), file->size());
  return k;
}

Result<std::shared_ptr<const Kerberos::KeyTable>> Kerberos::parseKeytab(std::string_view bytes) const {
  if (bytes.size() > kMaxKeytab) return Error::New("keytab too large");
  ZV_ASSIGN(std::vector<KeytabEntry> entries, ParseKeytabFile(bytes));
  bool usable = false;
  for (const auto& e : entries) {
    std::string name;
    for (size_t i = 0; i < e.components.size(); ++i) name += (i ? "/" : "") + e.components[i];
    // Realm, name and AES type must meet in the same entry. One such entry is enough, and the
    // others are then loaded along with it.
    if (e.realm == realm_ && name == service_principal_ && AESType(e.enctype)) usable = true;
  }
  if (!usable) return Error::New("keytab contains no AES key for configured HTTP SPN and realm");

  // Declared before the lock below so that on an error return the lock is released first;
  // ~KeyTable then takes it again to close the handle.
  auto table = std::make_shared<KeyTable>();
  table->entries = std::move(entries);
  // MEMORY key tables are shared by name within the process, so a fresh random name keeps the new
  // keys apart from the table still in use.
  ZV_ASSIGN(std::string suffix, base::RandomHex(16));
  const std::string name = "MEMORY:zivudez-" + suffix;
  Krb5& lib = Library();
  std::lock_guard lock(lib.mu);
  if (lib.ctx == nullptr) return Error::New(lib.init_error);
  if (krb5_kt_resolve(lib.ctx, name.c_str(), &table->handle) != 0) {
    // Tells ~KeyTable that there is nothing to close.
    table->handle = nullptr;
    return Error::New("invalid keytab");
  }
  for (auto& e : table->entries) {
    // The principal built here only points into the entry's own strings, and parts must stay alive
    // until the entry has been added.
    std::vector<krb5_data> parts;
    for (auto& c : e.components) parts.push_back(Data(c));
    krb5_principal_data principal{};
    principal.magic = KV5M_PRINCIPAL;
    principal.realm = Data(e.realm);
    principal.data = parts.data();
    principal.length = static_cast<krb5_int32>(parts.size());
    principal.type = static_cast<krb5_int32>(e.name_type);
    krb5_keytab_entry entry{};
    entry.magic = KV5M_KEYTAB_ENTRY;
    entry.principal = &principal;
    entry.timestamp = static_cast<krb5_timestamp>(e.timestamp);
    entry.vno = e.kvno;
    entry.key.magic = KV5M_KEYBLOCK;
    entry.key.enctype = e.enctype;
    entry.key.length = static_cast<unsigned int>(e.key.size());
    entry.key.contents = reinterpret_cast<krb5_octet*>(e.key.data());
    if (krb5_kt_add_entry(lib.ctx, table->handle, &entry) != 0) return Error::New("invalid keytab");
  }
  return std::shared_ptr<const KeyTable>(std::move(table));
}

KerberosStatus Kerberos::Status() const {
  std::shared_lock lock(keyMu);
  return KerberosStatus{realm_, service_principal_, kt != nullptr};
}

base::Status Kerberos::InstallKeytab(std::string_view bytes) {
  // Held from parsing to the swap, so that two uploads can't leave one table on disk and the other
  // in memory.
  std::lock_guard install(installMu);
  // Parsed before the disk is touched: a bad upload changes neither the file nor the table in use.
  ZV_ASSIGN(std::shared_ptr<const KeyTable> table, parseKeytab(bytes));
  const size_t slash = keytab_file_.rfind('/');
  // "/a/b.keytab" creates "/a"; a bare file name or one directly under the root has no directory
  // to make.
  if (slash != std::string::npos && slash > 0) ZV_TRY(base::MakePrivateDir(keytab_file_.substr(0, slash), false));
  // Created 0600 from the start; the previous file stays until the rename.
  ZV_ASSIGN(base::AtomicFile file, base::AtomicFile::Create(keytab_file_, 0600));
  ZV_TRY(file.Write(bytes));
  // The file is committed before memory changes, so a failed write leaves the old table in both
  // places.
  ZV_TRY(file.Commit(true));
  std::shared_ptr<const KeyTable> old;
  {
    // The exclusive lock covers only the pointer exchange. Sign-ins under way keep the old table
    // through their own reference.
    std::unique_lock lock(keyMu);
    old = std::exchange(kt, std::move(table));
  }
  return base::Ok();  // `old` goes here, outside keyMu
}

Result<Identity> Kerberos::AuthenticateToken(const base::Context& ctx, std::string_view token, std::string* reply) {
  // Cleared first, so that the early returns can't hand back a token left in the caller's string.
  reply->clear();
  // 1-5. The token's outside: size, base64, SPNEGO, GSS framing, AP-REQ.
  Result<spnego::Negotiation> read = spnego::ReadNegotiate(token);
  if (!read) return ErrKerberosRejected;
  // A client that offered mechanisms without a Kerberos token is told to continue with Kerberos 5.
  // This is the only refusal that carries a reply.
  if (!read->has_mech_token) {
    *reply = base::Base64Encode(spnego::NegTokenResp(spnego::NegState::kAcceptIncomplete, spnego::kKerberos5, ""));
    return ErrKerberosRejected;
  }
  const spnego::APReq& req = read->fields;

  // 6-7. The ticket is for our principal in our realm, with an AES key.
  std::string server;
  for (size_t i = 0; i < req.ticket_server.size(); ++i) server += (i ? "/" : "") + req.ticket_server[i];
  // These names are in the unencrypted part of the ticket, so a ticket for another service is
  // turned away without waiting for the library lock.
  if (req.ticket_realm != realm_ || server != service_principal_) return ErrKerberosRejected;
  if (!AESType(req.ticket_etype)) return ErrKerberosRejected;

  // 8. The key table of this moment, kept for the whole check.
  std::shared_ptr<const KeyTable> table;
  {
    std::shared_lock lock(keyMu);
    // The copy is declared outside the locked block below, so if an installation makes it the last
    // reference, it is dropped after the library lock is released.
    table = kt;
  }
  if (table == nullptr) return ErrKerberosRejected;

  // 9. Verification, one at a time in the process.
  Verified v;
  {
    Krb5& lib = Library();
    std::lock_guard lock(lib.mu);
    if (lib.ctx == nullptr) return ErrKerberosRejected;
    krb5_context kc = lib.ctx;
    krb5_principal principal = nullptr;
    const std::string spn = service_principal_ + "@" + realm_;
    if (krb5_parse_name(kc, spn.c_str(), &principal) != 0) return ErrKerberosRejected;
    krb5_auth_context ac = nullptr;
    krb5_ticket* ticket = nullptr;
    krb5_authenticator* authent = nullptr;
    // From here to the frees there must be no return: each step runs only if ok still holds, and
    // all outcomes pass through the same cleanup.
    bool ok = krb5_auth_con_init(kc, &ac) == 0;
    // The library's own replay cache is a file; this acceptor keeps its
    // own in memory below.
    ok = ok && krb5_auth_con_setflags(kc, ac, 0) == 0;
    krb5_data in = Data(read->ap_req);
    krb5_flags ap_options = 0;
    // Decrypts the ticket with our key from the table, then the authenticator with the session key
    // found inside.
    ok = ok && krb5_rd_req(kc, &ac, &in, principal, table->handle, &ap_options, &ticket) == 0;
    ok = ok && krb5_auth_con_getauthenticator(kc, ac, &authent) == 0;
    if (ok && ticket->enc_part2 != nullptr && authent->client != nullptr) {
      const int64_t now = UnixSeconds(options_.now());
      const krb5_ticket_times& times = ticket->enc_part2->times;
      // The start time is optional in a ticket; when absent it is zero and the time of first
      // authentication counts.
      const int64_t start = Timestamp(times.starttime != 0 ? times.starttime : times.authtime);
      const int64_t ctime = Timestamp(authent->ctime);
      // With now at 1000, an authenticator time from 880 to 1120 passes and 1121 does not. The
      // ticket's start and end get the same 120 seconds of grace.
      ok = ctime >= now - kSkewSeconds && ctime <= now + kSkewSeconds && start - kSkewSeconds <= now &&
           now <= Timestamp(times.endtime) + kSkewSeconds;
      if (ok) {
        v.client_realm = Str(authent->client->realm);
        for (krb5_int32 i = 0; i < authent->client->length; ++i) v.client_name.push_back(Str(authent->client->data[i]));
        // Replay: the same encrypted authenticator seen before, kept until
        // its time can no longer pass the check above.
        std::string client;
        for (size_t i = 0; i < v.client_name.size(); ++i) client += (i ? "/" : "") + v.client_name[i];
        const std::string tag = base::SHA256(read->fields.authenticator_cipher);
        // A time accepted at now may be up to now + 120 and stays acceptable for 120 more, so the
        // entry has to last past now + 240, hence 241. The token is spent here even if a later
        // check refuses it.
        ok = seen_->Admit(tag, client + "@" + v.client_realm, now, now + 2 * kSkewSeconds + 1);
      }
      if (ok) {
        const krb5_keyblock* session = ticket->enc_part2->session;
        v.session_type = session->enctype;
        v.session_key.assign(reinterpret_cast<const char*>(session->contents), session->length);
        // Without a checksum the type stays 0, which the checksum test below refuses.
        if (authent->checksum != nullptr) {
          v.checksum_type = authent->checksum->checksum_type;
          v.checksum.assign(reinterpret_cast<const char*>(authent->checksum->contents), authent->checksum->length);
        }
        v.ctime = ctime;
        v.cusec = authent->cusec;
      }
    } else {
      ok = false;
    }
    if (authent != nullptr) krb5_free_authenticator(kc, authent);
    if (ticket != nullptr) krb5_free_ticket(kc, ticket);
    if (ac != nullptr) krb5_auth_con_free(kc, ac);
    krb5_free_principal(kc, principal);
    if (!ok) return ErrKerberosRejected;
  }

  // 10-11. A user of our realm, with an AES session key.
  if (v.client_realm != realm_ || v.client_name.size() != 1) return ErrKerberosRejected;
  if (!AESType(v.session_type)) return ErrKerberosRejected;

  // 12. The GSS-API checksum: binding length 16, binding, flags.
  if (v.checksum_type != kGSSChecksum || v.checksum.size() < 24) return ErrKerberosRejected;
  // Builds the number from the highest byte down: 10 00 00 00 in hex gives 16. The cast keeps
  // bytes above 0x7f from being sign-extended.
  auto le32 = [&](size_t at) {
    uint32_t x = 0;
    for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<uint8_t>(v.checksum[at + i]);
    return x;
  };
  if (le32(0) != 16) return ErrKerberosRejected;
  // 13. Channel binding: an all-zero field is a client that sent none.
  const std::string_view field = std::string_view(v.checksum).substr(4, 16);
  const bool none = field.find_first_not_of('\0') == std::string_view::npos;
  // A binding that was sent is compared even when none is required. If one is required, the
  // all-zero field is compared too and fails.
  if ((!none || require_binding_) && !base::ConstantTimeEqual(field, binding)) return ErrKerberosRejected;
  // 14. No delegation.
  if ((le32(20) & kDelegationFlag) != 0) return ErrKerberosRejected;

  // 15-16. The directory's answer, cached 30 s.
  const std::string key = v.client_name[0] + "@" + realm_;
  std::optional<Identity> who;
  {
    // The lock is not held during the lookup, so a slow directory doesn't delay cached clients.
    // Two first sign-ins of one user may therefore both ask it.
    std::lock_guard lock(mu);
    auto it = claims.find(key);
    if (it != claims.end() && it->second.expires > options_.cache_clock()) who = it->second.id;
  }
  if (!who) {
    Result<Identity> found = options_.resolve(ctx, v.client_name[0], realm_);
    // Failures are not cached, so the next ticket asks the directory again.
    if (!found) return ErrInvalidLogin;
    who = *found;
    std::lock_guard lock(mu);
    const auto now = options_.cache_clock();
    // Expired entries leave only here, when a new identity is stored, and before the size is
    // tested, so that they don't use up room.
    std::erase_if(claims, [&](const auto& entry) { return entry.second.expires <= now; });
    if (claims.size() < kClaimEntries) claims[key] = Claims{*who, now + kClaimLifetime};
  }

  // 17. The AP-REP: our EncAPRepPart under the session key, no subkey and
  // no sequence number.
  std::string cipher;
  {
    // Returning the client's own time and microseconds proves that we could decrypt its
    // authenticator.
    const std::string plain = spnego::EncAPRepPart(v.ctime, v.cusec);
    Krb5& lib = Library();
    std::lock_guard lock(lib.mu);
    krb5_keyblock kb{};
    kb.magic = KV5M_KEYBLOCK;
    kb.enctype = v.session_type;
    kb.length = static_cast<unsigned int>(v.session_key.size());
    kb.contents = reinterpret_cast<krb5_octet*>(v.session_key.data());
    size_t len = 0;
    // Ciphertext is longer than its plaintext, so the library is asked for the size first and the
    // buffer cut to the real length afterwards.
    if (krb5_c_encrypt_length(lib.ctx, kb.enctype, plain.size(), &len) != 0) return ErrKerberosRejected;
    cipher.resize(len);
    krb5_enc_data out{};
    out.ciphertext.length = static_cast<unsigned int>(len);
    out.ciphertext.data = cipher.data();
    krb5_data input = Data(plain);
    if (krb5_c_encrypt(lib.ctx, &kb, kAPRepUsage, nullptr, &input, &out) != 0) return ErrKerberosRejected;
    cipher.resize(out.ciphertext.length);
  }
  const std::string framed =
      spnego::FrameToken(spnego::kKerberos5, std::string_view("\x02\x00", 2), spnego::APRep(v.session_type, cipher));
  *reply = base::Base64Encode(spnego::NegTokenResp(spnego::NegState::kAcceptCompleted, spnego::kKerberos5, framed));
  return *who;
}

}  // namespace zivudez::auth
