// Notice mails and the submission dialogue every mail of the service runs.
#include <algorithm>

#include "internal/maildelivery/maildelivery.h"
#include "internal/maildelivery/stored.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/mime/write.h"
#include "platform/smtp/smtp.h"

namespace zivudez::maildelivery {

using base::Error;

namespace {

// Counts raw bytes, not characters, and a body of exactly this size still passes. Base64 turns
// 65536 bytes into 87384 characters before line breaks, well inside the 1 MiB that SendNotice asks
// the policy for.
constexpr size_t kMaxNoticeBody = 65536;
constexpr size_t kMaxNoticeSubject = 1024;

Outcome Failed(Error err) { return Outcome{std::string(kFailed), std::move(err)}; }
// For failures after the server has agreed to take the message, when it may have accepted it
// although no good reply was seen.
Outcome Unknown(Error err) { return Outcome{std::string(kUnknown), std::move(err)}; }

}  // namespace

// Returns a client whose server has accepted the recipient, ready for deliver. The first failing
// step ends the dialogue with its error, so no later command goes out.
base::Result<std::unique_ptr<smtp::Client>> Service::envelope(const base::Context& ctx, base::TimePoint deadline,
                                                              const maildelivery::Config& settings,
                                                              std::string_view password,
                                                              const std::string& recipient) {
  smtp::Options options;
  options.resolver = options_.resolver;
  options.ca_files = options_.ca_files;
  ZV_ASSIGN(std::unique_ptr<smtp::Client> client,
            smtp::Client::Dial(ctx, deadline, settings.host, settings.port, options));
  // With implicit TLS the server greets only inside the encrypted channel, so the handshake must
  // precede Greeting. With STARTTLS the greeting comes in clear and the upgrade follows it.
  if (settings.mode == "tls") ZV_TRY(client->TLSHandshake());
  ZV_TRY(client->Greeting());
  if (settings.mode == "starttls") {
    // Sent whether or not the server announced it: a mail never travels
    // in clear.
    ZV_TRY(client->StartTLS());
  } else if (settings.mode != "tls") {
    // Any other mode stops here, before the password, the sender or the recipient has been sent.
    return Error::New("SMTP TLS required");
  }
  // An empty username means a server without sign-in; the password is then ignored.
  if (!settings.username.empty()) ZV_TRY(client->Auth(settings.username, password));
  ZV_TRY(client->Mail(settings.from));
  ZV_TRY(client->Rcpt(recipient));
  return client;
}

// DATA divides the two failure words. Until it is accepted no part of the message has left, so
// "failed" is certain. After that a lost reply can hide an accepted mail, and sending again on
// "unknown" could deliver it twice.
Outcome Service::deliver(smtp::Client& client, std::string_view message) {
  if (base::Status st = client.Data(); !st) return Failed(st.error());
  if (base::Status st = client.Message(message); !st) return Unknown(st.error());
  return Outcome{std::string(kSent), Error()};
}

Outcome Service::submit(const base::Context& ctx, const maildelivery::Config& settings, std::string_view password,
                        const std::string& recipient, std::string_view message) {
  // The deadline is one absolute point in time, so the steps of the envelope share the budget
  // instead of each getting its own.
  auto client = envelope(ctx, base::Clock::now() + options_.mail_timeout, settings, password, recipient);
  if (!client) return Failed(client.error());
  return deliver(**client, message);
}

Outcome Service::SendNotice(const base::Context& ctx, const std::string& recipient, std::string_view subject,
                            std::string_view body) {
  base::Result<Stored> stored = load(ctx);
  if (!stored) return Failed(stored.error());
  const maildelivery::Config& settings = stored->config;
  // A notice has no attachment, but the policy is asked about a media type and a size, so it is
  // put as a PDF of 1 MiB.
  if (!settings.enabled || !allowed(settings, Request{recipient, {"application/pdf"}, 1}))
    return Failed(Error::New("SMTP disabled or recipient domain not allowed"));
  // A line break in the subject could end its header field and begin another. The body may contain
  // them, since it travels as base64.
  if (body.size() > kMaxNoticeBody || subject.size() > kMaxNoticeSubject ||
      base::HasLineBreakOrNul(subject))
    return Failed(Error::New("invalid notification"));
  base::Result<std::string> password = open(stored->ciphertext);
  if (!password) return Failed(password.error());

  base::Result<std::string> id = base::NewID();
  if (!id) return Failed(id.error());
  std::string message;
  message += "From: " + settings.from + "\r\n";
  message += "To: " + recipient + "\r\n";
  // No line end is added here, unlike the other fields: SubjectField has to supply its own.
  message += mime::SubjectField(subject);
  message += "Message-ID: <" + *id + "@zivudez>\r\n";
  message += "Date: " + mime::FormatDate(base::Now()) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=UTF-8\r\n";
  message += "Content-Transfer-Encoding: base64\r\n";
  message += "\r\n";
  // The base64 alphabet is plain ASCII without a dot, so text lines that begin with one or hold
  // Cyrillic need no special care in the SMTP data.
  message += mime::Base64Lines(body);

  Outcome outcome = submit(ctx, settings, *password, recipient, message);
  std::fill(password->begin(), password->end(), '\0');
  return outcome;
}

}  // namespace zivudez::maildelivery
