// The Samba gateway's handler: spool files posted over the gateway's Unix
// socket by the share's print command, the submitter known only by the
// socket peer's user id. A receipt per spool id makes a repeated
// submission of one file answer the first job instead of making another.

#include "internal/auth/domain.h"
#include "internal/auth/identity.h"
#include "internal/queue/store.h"
#include "internal/sambaprint/sambaprint.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"

namespace zivudez::server {

namespace {

constexpr std::string_view kReceiptPrefix = "samba-job:";
constexpr std::string_view kProcessing = "processing";
constexpr std::string_view kAccepted = "accepted";

}  // namespace

http::Handler Server::SambaHandler(std::map<std::string, std::string> users) {
  Server* self = this;
  return [self, users = std::move(users)](http::Request& req, http::ResponseWriter& w) {
    // 1-2.
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("X-Content-Type-Options", "nosniff");
    if (req.method != "POST" || req.path != "/submit") return http::Error(w, "404 page not found", 404);

    // 3-4. The kernel's word on who connected, and that account's principal.
    std::optional<uint32_t> uid = sambaprint::UID(req.context);
    if (!uid) return http::Error(w, "local non-root peer credentials required", 403);
    const std::string uid_text = std::to_string(*uid);
    auto mapped = users.find(uid_text);
    if (mapped == users.end()) return http::Error(w, "Unix UID is not mapped to a domain account", 403);

    // 5. Attempts count per user id.
    req.remote_address = uid_text + ":0";
    if (!self->limiter.allow(req)) return http::Error(w, "submission rate limit exceeded", 429);

    // 6-8. The directory confirms the account; on this path nobody is an
    // administrator.
    auto* resolver = dynamic_cast<auth::UserResolver*>(self->Domain);
    if (resolver == nullptr) return http::Error(w, "directory lookup unavailable", 503);
    base::Result<auth::Identity> who = resolver->ResolveUser(req.context, mapped->second);
    // A directory that did not answer has not refused the account: the
    // spool is kept for another try.
    if (!who && auth::DirectoryUnavailable(who.error())) return respondUnavailable(w, "directory lookup unavailable");
    if (!who || !base::EqualFold(who->user, mapped->second))
      return http::Error(w, "domain account is not authorized", 403);
    auth::Identity caller = std::move(*who);
    caller.admin = false;
    req.context = WithIdentity(req.context, caller);

    // 9.
    const std::string printer_id = req.query().Get("printer");
    if (!self->permittedPrinter(w, req, printer_id)) return;

    // 10-11. The receipt's key binds the spool id to this account and printer.
    const std::string spool_id = req.header.Get("X-Zivudez-Spool-ID");
    std::string raw;
    if (!base::HexDecode(spool_id, &raw) || raw.size() != 32)
      return http::Error(w, "stable 64-hex spool ID required", 400);
    std::string material = uid_text;
    material.append(1, '\0').append(base::ToLower(caller.user));
    material.append(1, '\0').append(printer_id);
    material.append(1, '\0').append(base::ToLower(spool_id));
    const std::string key = std::string(kReceiptPrefix) + base::SHA256Hex(material);

    // 12-16. One submission of this spool file at a time, from the receipt
    // read to the answer. A slow upload holds up only its own retries.
    if (self->Store == nullptr) return respond(w, base::Error::New("job store unavailable"));
    sambaIntake::hold hold(self->samba_intake, key);
    sambaReceipt receipt;
    if (base::Status read = self->Store->Setting(req.context, key, &receipt); !read) return respond(w, read.error());
    if (receipt.state == kAccepted) return respond(w, base::ToJson(receipt));
    const bool released = receipt.job_id.empty() && self->samba_intake.released.contains(key);
    if (!receipt.state.empty() && !released)
      return http::Error(w, "submission result uncertain; inspect Zivudez queue before retrying", 409);
    if (base::Status stored = self->Store->SetSetting(req.context, key, sambaReceipt{std::string(kProcessing), ""});
        !stored)
      return respond(w, stored.error());
    self->samba_intake.released.forget(key);

    // 17-19. The upload's own checks. A refusal that stored nothing
    // releases the receipt, so that the same file is taken on its next try
    // (once the disk has room, say); one whose commit may have happened
    // leaves it "processing", so that the file is never taken twice.
    bool outcome_unknown = false;
    std::optional<queue::Job> job = self->acceptPrint(w, req, &outcome_unknown);
    if (!job) {
      if (!outcome_unknown)
        self->samba_intake.released.release(*self->Store, base::WithoutCancel(req.context), key,
                                            base::ToJson(sambaReceipt{}));
      return;
    }
    receipt = sambaReceipt{std::string(kAccepted), job->id};
    if (base::Status stored = self->Store->SetSetting(req.context, key, receipt); !stored)
      return http::Error(w, "receipt persistence failed; inspect queue", 500);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(201);
    (void)w.Write(base::EncodeJSON(base::ToJson(receipt)));
  };
}

}  // namespace zivudez::server
