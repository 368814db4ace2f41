// The SMTP connection check: settings, password, TCP, TLS, greeting,
// STARTTLS and authentication, one step each; MAIL, RCPT and DATA are
// never sent.
#include "internal/maildelivery/maildelivery.h"
#include "internal/maildelivery/stored.h"
#include "platform/smtp/smtp.h"

namespace zivudez::maildelivery {

namespace {

using diagnostics::Report;
using diagnostics::Step;

Step Make(std::string code, std::string_view status, std::string message, std::string hint = "") {
  return Step{std::move(code), std::string(status), std::move(message), std::move(hint)};
}

// The authentication step; false when the check ends with it.
bool AuthStep(Report& report, smtp::Client& client, const Config& settings, std::string_view password) {
  // No user name is a valid setup, so this only warns and returns true, letting the check go on to
  // its last step.
  if (settings.username.empty()) {
    report.Add(Make("smtp_auth_skipped", diagnostics::kWarning, "SMTP AUTH не настроен; доступ по IP не проверен.",
                    "Если используется релей по IP, проверьте разрешения отдельно."));
    return true;
  }
  // With implicit TLS this is where the server is greeted first.
  if ((!client.Greeted() && !client.Hello()) || !client.Extension("AUTH")) {
    // Reached when EHLO fails as well as when its reply lists no AUTH. In both cases the password
    // has not been sent.
    report.Add(Make("smtp_auth_missing", diagnostics::kError, "Сервер не предлагает SMTP AUTH после TLS.",
                    "Проверьте порт и политику аутентификации SMTP."));
    return false;
  }
  // A refusal and a connection broken during the exchange end in the same step, as the message
  // says.
  if (!client.Auth(settings.username, password)) {
    report.Add(Make("smtp_auth", diagnostics::kError, "SMTP-аутентификация отклонена или прервана.",
                    "Проверьте служебную запись, пароль и разрешение AUTH PLAIN после TLS."));
    return false;
  }
  report.Add(Make("smtp_auth", diagnostics::kOK, "SMTP-аутентификация выполнена."));
  return true;
}

}  // namespace

// Steps are added in the order they happen and the first error ends the check, so the last step of
// a failed report is the one that failed.
diagnostics::Report Service::Diagnose(const base::Context& ctx) {
  Report report = diagnostics::New();
  base::Result<Stored> stored = load(ctx);
  if (!stored) {
    report.Add(Make("smtp_config", diagnostics::kError, "Не удалось прочитать настройки SMTP.",
                    "Проверьте доступность БД."));
    return report;
  }
  const maildelivery::Config& settings = stored->config;
  // Comes before the completeness check, so a server that is switched off and not filled in is
  // reported as off. With no record stored the check ends here too.
  if (!settings.enabled) {
    report.Add(Make("smtp_disabled", diagnostics::kWarning, "SMTP выключен.",
                    "Настройте и включите сервер в разделе «Почта», затем повторите проверку."));
    return report;
  }
  // The mode test matters for what follows: any other value would skip both TLS branches below and
  // reach authentication over plain TCP.
  if (settings.host.empty() || settings.port < 1 || settings.port > 65535 ||
      (settings.mode != "tls" && settings.mode != "starttls")) {
    report.Add(Make("smtp_config", diagnostics::kError, "Неполная конфигурация SMTP.",
                    "Задайте сервер, порт и TLS/STARTTLS."));
    return report;
  }
  // Opened before dialling, so a lost key is reported without any network traffic.
  base::Result<std::string> password = open(stored->ciphertext);
  if (!password) {
    report.Add(Make("smtp_secret", diagnostics::kError, "Не удалось расшифровать пароль SMTP.",
                    "Восстановите smtp.key из резервной копии или сохраните пароль заново."));
    return report;
  }

  smtp::Options options;
  options.resolver = options_.resolver;
  options.ca_files = options_.ca_files;
  // The timeout becomes one fixed point in time here, so a slow step leaves less for the later
  // ones.
  base::Result<std::unique_ptr<smtp::Client>> dialed =
      smtp::Client::Dial(ctx, base::Clock::now() + options_.check_timeout, settings.host, settings.port, options);
  if (!dialed) {
    // Error extends the given prefix by the kind of failure; a refused connection becomes
    // "smtp_connect_refused".
    report.Error("smtp_connect", dialed.error());
    return report;
  }
  smtp::Client& client = **dialed;
  report.Add(Make("smtp_tcp", diagnostics::kOK, "TCP-соединение с SMTP установлено."));
  // With implicit TLS the server speaks only after the handshake, so it has to come before the
  // greeting is read.
  if (settings.mode == "tls") {
    if (base::Status st = client.TLSHandshake(); !st) {
      report.Error("smtp_tls", st.error());
      return report;
    }
  }
  if (base::Status st = client.Greeting(); !st) {
    report.Error("smtp_greeting", st.error());
    return report;
  }
  if (settings.mode == "starttls") {
    // The extension list comes from the EHLO reply, so Hello has to run first. If STARTTLS is not
    // in it, the command is not tried.
    if (!client.Hello() || !client.Extension("STARTTLS")) {
      report.Add(Make("smtp_starttls_missing", diagnostics::kError, "SMTP-сервер не предлагает STARTTLS.",
                      "Проверьте порт и режим; для неявного TLS выберите TLS."));
      return report;
    }
    if (base::Status st = client.StartTLS(); !st) {
      report.Error("smtp_starttls", st.error());
      return report;
    }
  }
  // Both modes meet here, each with its handshake done, so one step serves for both.
  report.Add(Make("smtp_tls", diagnostics::kOK, "TLS установлен; сертификат проверен."));
  if (!AuthStep(report, client, settings, *password)) return report;
  // Even a fully successful check ends with this warning, so its overall status is "warning" and
  // not "ok".
  report.Add(Make("smtp_delivery_unchecked", diagnostics::kWarning,
                  "Письмо не отправлялось; права на отправителя и получателя не проверены.",
                  "Проверка не выполняет MAIL, RCPT и DATA. Доставку документа проверьте отдельным разрешённым "
                  "сценарием."));
  return report;
}

}  // namespace zivudez::maildelivery
