/*
 * Keeps the scan destinations, checks their passwords and passes uploaded documents to the
 * scanning service for the destination's owner. All destinations are stored as one list under one
 * setting, so a change loads the list, edits it and writes it back whole while holding mu_. An
 * upload is authenticated, its owner resolved and its size limited; then, at the commit step, the
 * destination is loaded and checked again before the document is filed. The outcome is finally
 * noted on the record. Passwords leave in clear only from the call that issues them, and the store
 * keeps a hash.
 */
#include "internal/scaninbox/scaninbox.h"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>

#include "internal/queue/store.h"
#include "platform/base/casefold.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/net/url.h"

namespace zivudez::scaninbox {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Attached as the cause of refused input in Save, so callers can tell it from storage failures
// whatever the message says.
const Error ErrInvalid = Error::Sentinel("invalid scan destination");

namespace {

constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxOwnerBytes = 254;
constexpr int64_t kMiB = 1048576;

const char kBadRecord[] = "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ";
const char kNoProtocol[] = "выберите хотя бы один протокол";
const char kLimit[] = "лимит 1000 назначений";
const char kBadCredentials[] = "invalid scan destination credentials";
const char kNoCapacity[] = "scan upload capacity reached";
const char kOwnerUnavailable[] = "получатель недоступен в домене";
const char kRefused[] = "Документ отклонён: проверьте получателя, формат, размер и антивирус";


bool Permits(const Destination& d, std::string_view protocol) {
  if (protocol == kWebDAV) return d.webdav;
  if (protocol == kFTP) return d.ftp;
  if (protocol == kFTPS) return d.ftps;
  return false;
}

// A fresh password and its stored hash.
std::string IssuePassword(Destination* d) {
  // Admits accepts exactly 64 bytes, so the two joined IDs must keep that total length; otherwise
  // every newly issued password would be refused.
  std::string password = queue::ID() + queue::ID();
  d->token_hash = base::CredentialHash(password);
  return password;
}

Destination Public(Destination d) {
  d.password.clear();
  d.token_hash.clear();
  return d;
}

// Whether the record admits `password` for `protocol`. For an enabled
// record and a password of the right length the hash is computed whatever
// the protocol, so the time taken does not tell which check failed.
bool Admits(const Destination& d, std::string_view password, std::string_view protocol) {
  if (!d.enabled || password.size() != 64) return false;
  const bool match = base::ConstantTimeEqual(base::CredentialHash(password), d.token_hash);
  return Permits(d, protocol) && match;
}

}  // namespace

// Never waits: with no slot free it returns false, and Receive answers with a capacity error.
bool Slots::TryTake() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

// Must be paired with a TryTake that returned true. There is no upper bound here, so an extra call
// would raise the limit.
void Slots::Give() {
  std::lock_guard lock(mu_);
  ++free_;
}

Result<std::unique_ptr<Service>> New(const std::string& data_dir, queue::Store* store, scanning::Service* scans,
                                     OwnerResolver resolve_owner, TLSProvider tls_config) {
  const std::string dir = data_dir + "/scan-incoming";
  ZV_TRY(base::MakePrivateDir(dir));
  std::error_code ec;
  // Leftover ".ftp-" entries are removed before startFTP runs, so the sweep cannot meet files of a
  // server started here. An iteration error ends the loop and is reported after it; removal has
  // its own error code, so ec keeps describing the iteration alone.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".ftp-", 0) != 0) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
    if (removed) return base::SysError("remove", it->path().string(), removed.value());
  }
  if (ec) return base::SysError("read directory", dir, ec.value());

  std::unique_ptr<Service> service(new Service());
  // These fields must be set before startFTP, which reads Store and may start a server that uses
  // the others.
  service->Store = store;
  service->Scans = scans;
  service->ResolveOwner = std::move(resolve_owner);
  service->TLSConfig = std::move(tls_config);
  service->dir_ = dir;
  ZV_TRY(service->startFTP());
  return service;
}

// Callers hold mu_. Those that write the list back keep it locked from this load to SetSetting, or
// a concurrent change would be lost.
Result<std::vector<Destination>> Service::load(const Context& ctx) {
  std::vector<Destination> list;
  ZV_TRY(Store->Setting(ctx, kSettingsKey, &list));
  return list;
}

Result<std::vector<Destination>> Service::List(const Context& ctx) {
  std::lock_guard lock(mu_);
  ZV_ASSIGN(std::vector<Destination> list, load(ctx));
  for (auto& d : list) d = Public(std::move(d));
  return list;
}

// The result still carries token_hash, which Authenticate needs; anything handed outside must go
// through Public first.
Result<Destination> Service::find(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  ZV_ASSIGN(std::vector<Destination> list, load(ctx));
  for (auto& d : list)
    if (d.id == id) return std::move(d);
  return queue::ErrNotFound;
}

Result<Destination> Service::Lookup(const Context& ctx, std::string_view id) {
  ZV_ASSIGN(Destination d, find(ctx, id));
  return Public(std::move(d));
}

// An empty id creates a record, any other id updates an existing one. The returned password is
// filled only if one was issued by this call; otherwise it is empty.
Result<Destination> Service::Save(const Context& ctx, std::string_view id, bool rotate, Destination request) {
  request.name = std::string(base::TrimSpace(request.name));
  // Lower-casing keeps a mere change of letter case from counting as a new owner below, which
  // would replace the password.
  request.owner = base::ToLower(base::TrimSpace(request.owner));
  if (request.name.empty() || request.name.size() > kMaxNameBytes || base::HasControlOrFormatCharacter(request.name) ||
      !validOwner(request.owner) || request.max_mib < 1 || request.max_mib > 100)
    return Error::WithCause(kBadRecord, ErrInvalid);
  if (!request.webdav && !request.ftp && !request.ftps) return Error::WithCause(kNoProtocol, ErrInvalid);

  std::lock_guard lock(mu_);
  ZV_ASSIGN(std::vector<Destination> list, load(ctx));
  Destination saved;
  std::string password;
  // Points into list, which therefore must not grow while slot is set; push_back happens only when
  // it is null.
  Destination* slot = nullptr;
  if (!id.empty()) {
    for (auto& d : list)
      if (d.id == id) slot = &d;
    if (slot == nullptr) return queue::ErrNotFound;
    // Starting from the stored record keeps its id, scanner, hash and history; the request's
    // values for these are ignored.
    saved = *slot;
    saved.name = request.name;
    saved.enabled = request.enabled;
    saved.webdav = request.webdav;
    saved.ftp = request.ftp;
    saved.ftps = request.ftps;
    saved.max_mib = request.max_mib;
    // A new owner always brings a new password, so a device set up for the former owner cannot
    // deliver to the new one.
    if (request.owner != slot->owner || rotate) password = IssuePassword(&saved);
    saved.owner = request.owner;
  } else {
    // Checked before AddReceiver, so a refusal at the limit creates no receiver. Updates still
    // work when the list is full.
    if (list.size() >= kMaxDestinations) return Error::WithCause(kLimit, ErrInvalid);
    saved = request;
    // The hash and history are not taken from the request.
    saved.token_hash.clear();
    saved.last_received.clear();
    saved.last_protocol.clear();
    saved.last_error.clear();
    if (!request.scanner_id.empty()) {
      ZV_TRY(Scans->Get(ctx, request.scanner_id));
    } else {
      ZV_ASSIGN(scanning::Scanner device, Scans->AddReceiver(ctx, saved.name));
      saved.scanner_id = device.id;
    }
    saved.id = queue::ID();
    password = IssuePassword(&saved);
  }
  // Cleared before the record enters the list, so the clear password is not written to the store;
  // it is put back only on the returned copy.
  saved.password.clear();
  if (slot != nullptr) {
    *slot = saved;
  } else {
    list.push_back(saved);
  }
  ZV_TRY(Store->SetSetting(ctx, kSettingsKey, list));
  saved.token_hash.clear();
  saved.password = std::move(password);
  return saved;
}

Result<Destination> Service::Rotate(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  ZV_ASSIGN(std::vector<Destination> list, load(ctx));
  for (auto& d : list) {
    if (d.id != id) continue;
    std::string password = IssuePassword(&d);
    // The new hash is already in list, as d refers to its element. The password is returned only
    // once the write succeeds, and from then on the old one no longer matches.
    ZV_TRY(Store->SetSetting(ctx, kSettingsKey, list));
    Destination out = Public(d);
    out.password = std::move(password);
    return out;
  }
  return queue::ErrNotFound;
}

Result<Destination> Service::Authenticate(const Context& ctx, std::string_view id, std::string_view password,
                                          std::string_view protocol) {
  auto found = find(ctx, id);
  // An unknown id, a disabled record, a wrong password, a protocol not permitted and a failed load
  // all give the same error.
  if (!found || !Admits(*found, password, protocol)) return Error::New(kBadCredentials);
  return Public(*std::move(found));
}

// Without a resolver only the local administrator can receive documents; every other owner fails.
Result<std::string> Service::resolve(const Context& ctx, std::string_view owner) {
  if (ResolveOwner) return ResolveOwner(ctx, owner);
  if (owner == scanning::kLocalAdmin) return std::string(owner);
  return Error::New("domain directory unavailable");
}

Result<scanning::Job> Service::Receive(const Context& ctx, std::string_view id, std::string_view password,
                                       std::string_view protocol, std::string_view title, const queue::Reader& body) {
  // Only WebDAV takes a slot here, held until this call returns. It is taken before
  // authentication, so the limit covers that work too.
  std::optional<SlotHold> slot;
  if (protocol == kWebDAV) {
    slot.emplace(&slots_);
    if (!*slot) return Error::New(kNoCapacity);
  }
  ZV_ASSIGN(Destination dest, Authenticate(ctx, id, password, protocol));
  auto principal = resolve(ctx, dest.owner);
  if (!principal) {
    // A failed login has already returned above and leaves no trace on the record; an unresolvable
    // owner is noted.
    record(ctx, dest.id, protocol, false);
    return Error::New(kOwnerUnavailable);
  }

  // Held from the commit check until the scan is filed, so a destination
  // changed during the transfer cannot take the document.
  std::unique_lock<std::mutex> commit_lock(mu_, std::defer_lock);
  auto commit = [&](const Context& commit_ctx) -> Status {
    // The lock outlives this lambda and is released after ReceiveFor. The commit step may run only
    // once per upload, since locking an owned unique_lock throws; it calls load directly because
    // find would lock mu_ again.
    commit_lock.lock();
    ZV_ASSIGN(std::vector<Destination> list, load(commit_ctx));
    // Stays false if the record has meanwhile been deleted, disabled, given another owner or
    // protocol set, or had its password rotated.
    bool current = false;
    for (const auto& d : list)
      if (d.id == dest.id && d.owner == dest.owner && Admits(d, password, protocol)) current = true;
    if (!current) return Error::New(kBadCredentials);
    if (ResolveOwner) {
      auto again = ResolveOwner(commit_ctx, dest.owner);
      // The owner must still resolve to the principal the upload began with.
      if (!again || *again != *principal) return Error::New(kBadCredentials);
    }
    return base::Ok();
  };
  limitReader limited(body, dest.max_mib * kMiB);
  // std::ref passes this very limiter, so its byte count is not split between copies.
  auto job = Scans->ReceiveFor(ctx, dest.scanner_id, title, *principal, std::ref(limited), commit);
  // The lock is not held if the commit step was never reached. It must be free before record,
  // which locks mu_ itself.
  if (commit_lock.owns_lock()) commit_lock.unlock();
  record(ctx, dest.id, protocol, job.has_value());
  return job;
}

// Works on a freshly loaded list, so edits made during the transfer survive. Failures to load or
// store are ignored and do not change the upload's result. A refusal keeps the last successful
// time and protocol.
void Service::record(const Context& ctx, std::string_view id, std::string_view protocol, bool accepted) {
  std::lock_guard lock(mu_);
  auto list = load(ctx);
  if (!list) return;
  for (auto& d : *list) {
    if (d.id != id) continue;
    if (accepted) {
      d.last_received = base::FormatTime(base::Now());
      d.last_protocol = protocol;
      d.last_error.clear();
    } else {
      d.last_error = kRefused;
    }
    (void)Store->SetSetting(ctx, kSettingsKey, *list);
    return;
  }
}

Result<size_t> limitReader::operator()(void* buf, size_t n) {
  if (left_ < 0) return queue::ErrTooLarge;
  // One byte beyond the limit is requested, to tell a full document from an oversized one. With
  // left_ at 10 and a 64-byte buffer, 11 bytes are asked for: 10 leave left_ at 0 and pass, 11
  // make it -1 and fail, as does every later read.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
  auto got = inner_(buf, want);
  if (!got) return got;
  left_ -= static_cast<int64_t>(*got);
  if (left_ < 0) return queue::ErrTooLarge;
  return got;
}

bool validOwner(std::string_view owner) {
  if (owner == scanning::kLocalAdmin) return true;
  const size_t at = owner.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = owner.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  if (owner.find_first_of(" /\\") != std::string_view::npos || base::HasControlOrFormatCharacter(owner)) return false;
  return owner.size() <= kMaxOwnerBytes;
}

// Brings both address families into one 16-byte form, so an IPv4 address equals its IPv4-mapped
// IPv6 form. Host names are not resolved and give nullopt.
std::optional<std::array<unsigned char, 16>> peerIP(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return std::nullopt;
  const std::string host = split->first;
  std::array<unsigned char, 16> out{};
  if (::inet_pton(AF_INET6, host.c_str(), out.data()) == 1) return out;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) != 1) return std::nullopt;
  // Clears whatever the failed IPv6 parse may have left before the mapped prefix and the four IPv4
  // bytes are set.
  out.fill(0);
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

}  // namespace zivudez::scaninbox
