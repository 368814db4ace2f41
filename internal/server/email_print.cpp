// E-mail printing: the administrators' settings (on or off, the printer,
// the mail gateway's key) and the gateway's intake, which turns the
// attachments of one message into jobs of the sender's account, once per
// gateway message id.
#include <mutex>

#include "internal/auth/domain.h"
#include "internal/emailprint/emailprint.h"
#include "internal/queue/store.h"
#include "internal/queue/types.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/base/casefold.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/mime/write.h"

namespace zivudez::server {

namespace {

constexpr const char* kSettingsKey = "email-print";
constexpr const char* kReceiptPrefix = "email-msg:";

// The stored settings; a missing key leaves e-mail printing off.
struct emailStored {
  bool enabled = false;
  std::string printer;
  std::string hash;  // CredentialHash of the gateway key; "" while none was made

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("printer", self.printer);
    v("hash", self.hash);
  }
};

// The administrators' view, and the body of a change.
struct emailConfig {
  bool enabled = false;
  std::string printer;
  bool token_set = false;  // answers only; ignored in a request
  bool rotate = false;     // requests only

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("enabled", self.enabled);
    v("printer", self.printer);
    v("token_set", self.token_set);
    v("rotate", self.rotate, base::kOmitEmpty);
  }
};

// The receipt of one message, and the intake's answer.
struct emailResult {
  std::string state;  // "processing", then "accepted"
  std::vector<std::string> jobs;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("state", self.state);
    v("jobs", self.jobs);
  }
};


}  // namespace

// The receipt key: one message from one sender, whatever the letter case
// the gateway gives the address in.
std::string emailReceiptKey(std::string_view sender, std::string_view message_id) {
  std::string text = base::LowerUnicode(sender);
  text.push_back('\0');
  text.append(message_id);
  return kReceiptPrefix + base::SHA256Hex(text);
}

base::Status Server::emailRoutes(ApiRouter& api) {
  ZV_TRY(api.Handle("GET /api/email-print", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    emailStored stored;
    if (!Store->Setting(req.context, kSettingsKey, &stored)) return http::Error(w, "internal server error", 500);
    respond(w, base::ToJson(emailConfig{stored.enabled, stored.printer, !stored.hash.empty(), false}));
  }));

  ZV_TRY(api.Handle("PUT /api/email-print", Access::kAdministrators, [this](http::Request& req, http::ResponseWriter& w) {
    if (Store == nullptr) return http::Error(w, "store unavailable", 503);
    // 1-2. The request and what is stored.
    emailConfig update;
    if (!decode(w, req, &update)) return;
    emailStored stored;
    if (!Store->Setting(req.context, kSettingsKey, &stored)) return http::Error(w, "internal server error", 500);
    // 3. Switching on needs the printer and the mail lookup.
    if (update.enabled) {
      if (!Store->Printer(req.context, update.printer)) return http::Error(w, "выберите принтер", 400);
      if (dynamic_cast<auth::MailResolver*>(Domain) == nullptr) {
        return http::Error(w, "нужен настроенный домен со служебным LDAP bind", 409);
      }
    }
    // 4. A new key, before the check for one, so that switching on and
    // making the first key go together.
    std::string token;
    if (update.rotate) {
      base::Result<std::string> fresh = base::NewCredential();
      if (!fresh) return http::Error(w, "random source unavailable", 500);
      token = std::move(*fresh);
      stored.hash = base::CredentialHash(token);
    }
    // 5-7.
    if (update.enabled && stored.hash.empty()) return http::Error(w, "сначала создайте ключ почтового шлюза", 400);
    stored.enabled = update.enabled;
    stored.printer = update.printer;
    if (!Store->SetSetting(req.context, kSettingsKey, stored)) return http::Error(w, "internal server error", 500);
    base::Json answer = base::Json::object();
    answer["configured"] = true;
    answer["token"] = token;
    respond(w, answer);
  }));
  return base::Ok();
}

void Server::incomingEmail(http::Request& req, http::ResponseWriter& w) {
  // 1-3. Only the gateway, over TLS, with the current key.
  if (!req.tls) return http::Error(w, "HTTPS required", 403);
  emailStored stored;
  if (Store == nullptr || !Store->Setting(req.context, kSettingsKey, &stored) || !stored.enabled) {
    return respondUnavailable(w, "email printing unavailable");
  }
  const std::string authorization = req.header.Get("Authorization");
  std::string_view key = authorization;
  if (key.size() >= 7 && base::HasPrefix(key, "Bearer ")) key.remove_prefix(7);
  if (stored.hash.empty() || !base::CredentialMatches(key, stored.hash)) {
    return http::Error(w, "gateway authentication required", 401);
  }
  // 4. Counted only once the key is right: a bound on messages per host.
  if (!limiter.allow(req)) return http::Error(w, "gateway rate limit exceeded", 429);

  // 5. One intake at a time, until the answer is written.
  std::unique_lock intake = mail_intake.hold();

  // 6-7. Who sent it, and which message it is.
  const std::string sender = req.header.Get("X-Zivudez-Authenticated-Sender");
  if (!mime::IsBareAddress(sender)) return http::Error(w, "authenticated envelope sender required", 400);
  const std::string message_id = req.header.Get("X-Zivudez-Message-ID");
  if (message_id.size() < 8 || message_id.size() > 254 || base::HasLineBreakOrNul(message_id)) {
    return http::Error(w, "stable gateway message ID required", 400);
  }

  // 8-11. The sender's account, acting as the caller, on the printer.
  auto* directory = dynamic_cast<auth::MailResolver*>(Domain);
  if (directory == nullptr) return http::Error(w, "directory lookup unavailable", 503);
  base::Result<auth::Identity> who = directory->ResolveMail(req.context, sender);
  // A directory that did not answer has not refused the sender: the mail
  // waits in the gateway's queue for another try, instead of bouncing.
  if (!who && auth::DirectoryUnavailable(who.error())) return respondUnavailable(w, "directory lookup unavailable");
  if (!who) return http::Error(w, "sender has no authorized domain account", 403);
  req.context = WithIdentity(req.context, *who);
  std::optional<queue::Printer> printer = permittedPrinter(w, req, stored.printer);
  if (!printer) return;

  // 12-14. The message, its attachments, and whether the printer takes them.
  base::Result<std::string> message = ReadUpTo(req.body(), emailprint::kMaxMessage + 1);
  if (!message || message->size() > emailprint::kMaxMessage)
    return http::Error(w, "message must be at most 30 MiB", 413);
  base::Result<std::vector<emailprint::Attachment>> attachments = emailprint::Parse(*message);
  if (!attachments) return http::Error(w, attachments.error().message(), 400);
  message->clear();
  message->shrink_to_fit();
  for (const auto& a : *attachments) {
    if (!queue::Accepts(a.Format, *printer)) return http::Error(w, "printer does not accept attachment format", 415);
  }

  // 15. The sender's options on this printer.
  base::Result<queue::PrintOptions> options = effectiveOptions(req, *printer, queue::PrintOptions{});
  if (!options) return respond(w, options.error());
  base::Result<queue::PrintOptions> held = holdOptions(req.context, who->user, *options);
  if (!held) return respond(w, held.error());

  // 16-19. Once the receipt is written, the submissions run to the end
  // even when the gateway hangs up: a message cut short would answer 409
  // for ever.
  const base::Context ctx = base::WithoutCancel(req.context);
  const std::string receipt_key = emailReceiptKey(sender, message_id);
  emailResult receipt;
  if (base::Status read = Store->Setting(ctx, receipt_key, &receipt); !read) return respond(w, read.error());
  if (receipt.state == "accepted") return respond(w, base::ToJson(receipt));
  const bool released = receipt.jobs.empty() && mail_intake.released.contains(receipt_key);
  if (!receipt.state.empty() && !released) return respond(w, base::ToJson(receipt), 409);

  receipt = emailResult{"processing", {}};
  if (base::Status st = Store->SetSetting(ctx, receipt_key, receipt); !st) return respond(w, st.error());
  mail_intake.released.forget(receipt_key);
  for (const auto& a : *attachments) {
    base::Result<queue::Job> job =
        Store->SubmitOptions(ctx, printer->id, who->user, a.Name, a.Format, queue::StringReader(a.Data), *held);
    if (!job) {
      // A refused submission leaves nothing behind. While the message has
      // no job at all its receipt is released, so that the mail system's
      // retry is a new delivery; one that holds jobs, or whose commit may
      // have happened (its answer lost), stays "processing", and its
      // retries are answered 409, so that none prints twice.
      const bool unknown = base::Is(job.error(), queue::ErrOutcomeUnknown);
      if (receipt.jobs.empty() && !unknown)
        mail_intake.released.release(*Store, ctx, receipt_key, base::ToJson(emailResult{}));
      // Nothing stored while the store is away: the mail system tries again.
      if (receipt.jobs.empty() && !unknown && Unavailable(job.error())) return respond(w, job.error());
      return http::Error(w, "submission interrupted; administrator must inspect queue before retrying", 500);
    }
    receipt.jobs.push_back(job->id);
    if (!Store->SetSetting(ctx, receipt_key, receipt)) {
      return http::Error(w, "cannot persist email receipt; inspect queue", 500);
    }
  }
  receipt.state = "accepted";
  if (base::Status st = Store->SetSetting(ctx, receipt_key, receipt); !st) return respond(w, st.error());
  respond(w, base::ToJson(receipt));
}

}  // namespace zivudez::server
