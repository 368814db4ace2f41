// The SMB connection check: the preparation of a delivery, a TCP probe of
// port 445, then one smbclient session that only connects and leaves.
#include <algorithm>
#include <cctype>

#include "internal/backend/backend.h"
#include "internal/backend/smb.h"
#include "internal/backend/smb_internal.h"
#include "platform/base/seal.h"
#include "platform/net/dial.h"
#include "platform/process/process.h"

namespace zivudez::backend {

namespace {

using diagnostics::Report;
using diagnostics::Step;

// Shared by both "smb_temp" steps of Diagnose: a failed private directory and a failed
// authentication file.
const std::string kTempHint = "Проверьте место и права временного каталога службы.";

Step ErrorStep(std::string code, std::string message, std::string hint) {
  return Step{std::move(code), std::string(diagnostics::kError), std::move(message), std::move(hint)};
}

// What smbclient's output says went wrong, first matching rule wins.
Step Classification(std::string_view upper) {
  using smb_internal::ContainsAny;
  // The needles are in capitals because the caller has upper-cased the output. Order matters where
  // several statuses appear: "NT_STATUS_ACCESS_DENIED then NT_STATUS_LOGON_FAILURE" ends here as
  // smb_credentials and never reaches the smb_access rule.
  if (ContainsAny(upper, {"NT_STATUS_LOGON_FAILURE", "NT_STATUS_WRONG_PASSWORD"}))
    return ErrorStep("smb_credentials", "Сервер отклонил учётные данные.",
                     "Проверьте домен, имя и пароль служебной записи.");
  if (ContainsAny(upper, {"NT_STATUS_ACCOUNT_LOCKED_OUT"}))
    return ErrorStep("smb_locked", "Служебная запись заблокирована.",
                     "Разблокируйте запись и исправьте сохранённый пароль перед повторной проверкой.");
  if (ContainsAny(upper, {"NT_STATUS_BAD_NETWORK_NAME"}))
    return ErrorStep("smb_share", "SMB-очередь не найдена.", "Проверьте имя опубликованной шары.");
  if (ContainsAny(upper, {"NT_STATUS_ACCESS_DENIED"}))
    return ErrorStep("smb_access", "Доступ к SMB-очереди запрещён.",
                     "Разрешите служебной записи доступ к нужной очереди.");
  if (ContainsAny(upper, {"NT_STATUS_CONNECTION_REFUSED"}))
    return ErrorStep("smb_refused", "SMB-соединение отклонено.", "Проверьте службу Samba и доступ TCP 445.");
  if (ContainsAny(upper, {"NT_STATUS_IO_TIMEOUT", "NT_STATUS_HOST_UNREACHABLE"}))
    return ErrorStep("smb_timeout", "SMB-сервер недоступен.",
                     "Проверьте маршрутизацию и межсетевой экран для TCP 445.");
  if (ContainsAny(upper, {"NT_STATUS_NOT_SUPPORTED", "ENCRYPTION REQUIRED"}))
    return ErrorStep("smb_encryption", "Не согласованы SMB3 и шифрование.",
                     "Включите SMB3 с шифрованием на принимающем сервере.");
  // A client that does not know the protection or Kerberos option stops while parsing its command
  // line, so its message carries no NT_STATUS code and has to be matched by its wording.
  if (ContainsAny(upper, {"INVALID OPTION", "UNRECOGNIZED OPTION"}))
    return ErrorStep("smb_client_version", "Версия smbclient не поддерживает нужные параметры.",
                     "Обновите Samba client до версии с --client-protection и --use-kerberos.");
  // Reached also by a run that exited with 0 but printed "failed" or "error" without a status
  // listed above.
  return ErrorStep("smb_protocol", "Не удалось открыть SMB-сеанс.",
                   "Проверьте SMB3, обязательное шифрование и журнал Samba.");
}

// The session test: one "quit" run under the check's budget.
void DiagnoseSMBCommand(const base::Context& budget, const std::string& program, const std::string& dir,
                        const net::URL& uri, smb_internal::AuthFile& auth, Report& report) {
  // The "8" is smbclient's own limit in seconds for one operation; the budget limits the whole run
  // and kills the client when it ends, whichever comes first.
  smb_internal::ClientRun run = smb_internal::RunClient(budget, program, dir, uri, "8", "quit");
  // The run has ended and no other follows, so the clear password leaves the disk before the
  // result is looked at, on every path below.
  auth.Remove();
  // Must come before the output is judged: a client killed at the end of the budget leaves a
  // failed run with partial output, which would be classified as a protocol fault. The prefix
  // "smb" becomes smb_timeout or smb_canceled.
  if (base::Error err = budget.Err()) {
    report.Error("smb", err);
    return;
  }
  std::string upper = run.output;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Status 0 alone does not prove a session: "tree connect failed: NT_STATUS_ACCESS_DENIED" with
  // exit 0 is a failure too. The test is deliberately wide, so even "Failed? no: all fine" with
  // exit 0 is reported as an error.
  if (!run.exited_zero || smb_internal::ContainsAny(upper, {"NT_STATUS_", "FAILED", "ERROR"})) {
    report.Add(Classification(upper));
    return;
  }
  report.Add(Step{"smb_session", std::string(diagnostics::kOK),
                  "SMB3-сеанс с шифрованием открыт; доступ к шаре подтверждён.", ""});
  // Added after every successful session, so the best outcome of a full check is a warning, not
  // OK: connecting to the share says nothing about printing on it.
  report.Add(Step{"smb_print_unchecked", std::string(diagnostics::kWarning),
                  "Задание не отправлялось; право печати и обработка удалённой очереди не проверены.",
                  "Перед внедрением напечатайте одну согласованную тестовую страницу."});
}

}  // namespace

// Runs the checks from the cheapest local one to the real session and returns at the first that
// fails, so the last step of the report names the obstacle and the ones before it what already
// works. Failures become steps of the report; there is no separate error result.
diagnostics::Report SMBService::Diagnose(const base::Context& ctx, const queue::Printer& printer) {
  Report report = diagnostics::New();
  base::Result<net::URL> uri = net::ParseURL(printer.uri);
  // The parse result is tested here because `uri` is dereferenced further down without another
  // check. The scheme is compared exactly, in lower case.
  if (!Validate(printer) || printer.uri.compare(0, 6, "smb://") != 0 || !uri) {
    report.Add(ErrorStep("smb_uri", "Некорректный адрес SMB-принтера.",
                         "Используйте smb://сервер/очередь без пароля и порта."));
    return report;
  }
  // Looked up before the account is loaded, so a missing client is reported even for a printer
  // that has no account yet.
  base::Result<std::string> program = process::LookPath("smbclient", searchPath());
  if (!program) {
    report.Add(ErrorStep("smb_client_missing", "На сервере Zivudez не установлен smbclient.",
                         "Установите пакет smbclient (Debian/Ubuntu) или samba-client (RHEL)."));
    return report;
  }
  report.Add(Step{"smb_client", std::string(diagnostics::kOK), "smbclient найден.", ""});
  base::Result<Stored> stored = load(ctx, printer.id);
  if (!stored) {
    report.Add(ErrorStep("smb_config", "Не удалось прочитать настройки SMB.", "Проверьте БД."));
    return report;
  }
  // A warning rather than an error: nothing has failed, the printer is just not set up. An account
  // without a sealed password counts as not set up.
  if (!stored->config.enabled || stored->config.username.empty() || stored->secret.empty()) {
    report.Add(Step{"smb_unconfigured", std::string(diagnostics::kWarning),
                    "SMB выключен или служебные учётные данные не заданы.",
                    "Откройте «Подключение SMB» в карточке принтера, сохраните настройки и включите отправку."});
    return report;
  }

  // The clock starts only here, after the local steps. The TCP probe and the smbclient session
  // share this one budget: with the default 15 s, a probe that takes 5 s leaves 10 s for the rest.
  // Cancelling `ctx` ends the budget as well.
  auto [budget, cancel] = base::WithTimeout(ctx, options_.check_timeout);
  // Releases the timeout on each of the return paths below.
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  net::Dialer dialer;
  dialer.resolver = options_.resolver;
  {
    // The enclosing block closes the probe's connection before smbclient opens its own. Port 445
    // is fixed; the printer's address supplies only the host.
    base::Result<std::unique_ptr<net::Stream>> conn = dialer.DialTCP(budget, net::JoinHostPort(uri->Hostname(), "445"));
    if (!conn) {
      // The kind of the failure is appended to the prefix: a refused dial is reported as
      // smb_connect_refused.
      report.Error("smb_connect", conn.error());
      return report;
    }
  }
  report.Add(Step{"smb_tcp", std::string(diagnostics::kOK), "TCP 445 доступен.", ""});

  // A sealed value shorter than its nonce cannot be opened at all, so it is reported as damaged
  // data, apart from the failure to decrypt below, where the key file may be the cause.
  if (stored->secret.size() < base::kSealNonceSize) {
    report.Add(ErrorStep("smb_secret", "Повреждены сохранённые учётные данные SMB.", "Сохраните пароль заново."));
    return report;
  }
  // The printer's id takes part in the opening: a secret sealed for another printer does not open
  // here.
  base::Result<std::string> password = sealer_.Open(stored->secret, printer.id);
  if (!password) {
    report.Add(ErrorStep("smb_secret", "Не удалось расшифровать пароль SMB.",
                         "Восстановите smb.key или сохраните пароль заново."));
    return report;
  }
  // Declared before `auth`, so it is destroyed after it: the authentication file goes first, then
  // the directory around it.
  base::Result<smb_internal::PrivateDir> dir = smb_internal::PrivateDir::Create(check_prefix_);
  if (!dir) {
    report.Add(ErrorStep("smb_temp", "Не удалось создать приватный временный каталог.", kTempHint));
    return report;
  }
  base::Result<smb_internal::AuthFile> auth = smb_internal::AuthFile::Write(dir->path(), stored->config, *password);
  // Overwrites the clear password before the result of the write is tested, so that the early
  // return below is covered too.
  std::fill(password->begin(), password->end(), '\0');
  if (!auth) {
    report.Add(ErrorStep("smb_temp", "Не удалось подготовить учётные данные.", kTempHint));
    return report;
  }
  DiagnoseSMBCommand(budget, *program, dir->path(), *uri, *auth, report);
  return report;
}

}  // namespace zivudez::backend
