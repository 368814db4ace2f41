/*
 * Turns failures into the steps of a diagnostic report. An error passed to Report::Error is
 * reduced by Classify to a kind, the kind picks a row of kTexts, and the step built from it goes
 * through Add, which also raises the report's status. The kind is thus both the table's key and
 * the end of the step's code, so a kind that Classify returns needs its own row here.
 */
#include "internal/diagnostics/diagnostics.h"

#include <utility>

namespace zivudez::diagnostics {

using base::Kind;

namespace {

struct Texts {
  std::string_view kind;
  std::string_view message;
  std::string_view hint;
};

// The protocol row must stay last: TextsFor falls back on the last row for a kind it does not
// find.
constexpr Texts kTexts[] = {
    {"access", "Устройство требует авторизацию или запрещает доступ.",
     "Проверьте сетевые права и настройки аутентификации устройства."},
    {"path", "Адрес сервиса не найден (HTTP 404).",
     "Проверьте путь IPP/eSCL: адрес веб-панели не является адресом печати или сканирования."},
    {"unavailable", "Сервис временно недоступен (HTTP 503).", "Проверьте состояние устройства и повторите позже."},
    {"http_status", "Сервис вернул неожиданный HTTP-статус.", "Проверьте протокол, адрес и журнал устройства."},
    {"canceled", "Проверка отменена.", "Запустите проверку повторно при необходимости."},
    {"dns", "Имя сервера не разрешается через DNS.", "Проверьте имя и DNS-настройки сервера Zivudez."},
    {"tls_ca", "Сертификат подписан недоверенным центром.",
     "Установите доверенную цепочку CA; не отключайте проверку TLS."},
    {"tls_name", "Имя сервера не совпадает с сертификатом.",
     "Используйте DNS-имя из сертификата или перевыпустите сертификат."},
    {"tls_certificate", "Сертификат просрочен или недействителен.",
     "Проверьте сроки сертификата, цепочку и время на сервере."},
    {"tls_verify", "Сертификат не прошёл проверку.", "Проверьте DNS-имя, цепочку CA и срок действия сертификата."},
    {"refused", "Сервер отклонил TCP-соединение.", "Проверьте порт, запуск службы и межсетевой экран."},
    {"timeout", "Истекло время ожидания.", "Проверьте маршрутизацию, межсетевой экран и доступность сервера."},
    {"protocol", "Сервис ответил ошибкой протокола.", "Проверьте тип сервиса, порт и его журнал на сервере."},
};

const Texts& TextsFor(std::string_view kind) {
  for (const Texts& t : kTexts)
    if (t.kind == kind) return t;
  return kTexts[std::size(kTexts) - 1];
}

}  // namespace

Report New() {
  Report r;
  r.checked_at = base::Now();
  return r;
}

void Report::Add(Step step) {
  // An error overrides whatever was there. A warning counts only over "ok", so a later warning or
  // "ok" step cannot lower an error.
  if (step.status == kError) {
    status = std::string(kError);
  } else if (step.status == kWarning && status == kOK) {
    status = std::string(kWarning);
  }
  steps.push_back(std::move(step));
}

void Report::Error(std::string_view prefix, const base::Error& err) {
  std::string kind = Classify(err);
  const Texts& t = TextsFor(kind);
  // Prefix "smb_connect" with a refused connection gives the code "smb_connect_refused". Going
  // through Add is what sets the report's status to "error".
  Add(Step{std::string(prefix) + "_" + kind, std::string(kError), std::string(t.message), std::string(t.hint)});
}

base::Json Report::ToJSON() const {
  base::Json j = base::Json::object();
  j["status"] = status;
  j["checked_at"] = base::FormatTime(checked_at);
  j["steps"] = base::ToJson(steps);
  return j;
}

// The number is kept beside the text because Classify decides by it: HTTPStatus(404) reads "HTTP
// 404" and classifies as "path".
base::Error HTTPStatus(int code) { return base::Error::New("HTTP " + std::to_string(code), Kind::kHTTPStatus, code); }

std::string Classify(const base::Error& err) {
  // The first rule that matches anywhere in the chain decides, in this order.
  if (err.HasKind(Kind::kHTTPStatus)) {
    int code = err.CodeOf(Kind::kHTTPStatus);
    if (code == 401 || code == 403) return "access";
    if (code == 404) return "path";
    if (code == 503) return "unavailable";
    return "http_status";
  }
  if (err.HasKind(Kind::kCanceled)) return "canceled";
  // Asked before the timeout: a failed lookup may carry both kinds, and the name is then what gets
  // reported.
  if (err.HasKind(Kind::kDNS)) return "dns";
  if (err.HasKind(Kind::kTLSCA)) return "tls_ca";
  if (err.HasKind(Kind::kTLSName)) return "tls_name";
  if (err.HasKind(Kind::kTLSCertificate)) return "tls_certificate";
  if (err.HasKind(Kind::kTLSVerify)) return "tls_verify";
  if (err.HasKind(Kind::kRefused)) return "refused";
  if (err.HasKind(Kind::kTimeout)) return "timeout";
  // Whatever carries none of the kinds above, a plain error included, ends here.
  return "protocol";
}

}  // namespace zivudez::diagnostics
