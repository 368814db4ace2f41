// The staged check of the directory connection for the console's
// diagnostics.
#include <memory>
#include <string>
#include <utility>

#include "internal/auth/domain.h"
#include "platform/ldap/client.h"
#include "platform/net/dial.h"
#include "platform/net/tls.h"

namespace zivudez::auth {

namespace {

using diagnostics::Step;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr int kObjectTimeLimit = 4;  // seconds, asked of the server

Step OK(std::string code, std::string message) {
  return Step{std::move(code), std::string(diagnostics::kOK), std::move(message), ""};
}
Step Warning(std::string code, std::string message, std::string hint) {
  return Step{std::move(code), std::string(diagnostics::kWarning), std::move(message), std::move(hint)};
}
Step Failed(std::string code, std::string message, std::string hint) {
  return Step{std::move(code), std::string(diagnostics::kError), std::move(message), std::move(hint)};
}

// One configured object the service account must be able to read.
struct Object {
  const std::string& dn;
  const char* code;
  const char* label;
  const char* filter;
};

}  // namespace

diagnostics::Report Domain::Diagnose(const base::Context& parent) const {
  diagnostics::Report report = diagnostics::New();
  auto [ctx, cancel] = base::WithTimeout(parent, options_.diagnose_timeout);
  const std::optional<base::TimePoint> deadline = ctx.Deadline();

  net::Dialer dialer;
  dialer.resolver = options_.resolver;
  base::Result<std::unique_ptr<net::Stream>> stream = dialer.DialTCP(ctx, endpoint_.hostport);
  if (!stream) {
    report.Error("ldap_connect", stream.error());
    return report;
  }
  (*stream)->SetContext(ctx);
  (*stream)->SetDeadline(deadline);
  report.Add(OK("ldap_tcp", "TCP-соединение с контроллером установлено."));

  if (endpoint_.ldaps) {
    stream = net::TLSClientHandshake(tls_, std::move(*stream), ctx, deadline);
    if (!stream) {
      report.Error("ldap_tls", stream.error());
      return report;
    }
  }
  ldap::ConnOptions session;
  session.request_timeout = kRequestTimeout;
  ldap::Conn conn(std::move(*stream), ctx, session);  // closed on every return
  if (!endpoint_.ldaps) {
    if (base::Status st = conn.StartTLS(tls_); !st) {
      report.Error("ldap_starttls", st.error());
      return report;
    }
  }
  report.Add(OK("ldap_tls", "Защищённое LDAP-соединение установлено; сертификат проверен."));

  if (!HasServiceAccount()) {
    report.Add(Warning("ldap_bind_unconfigured", "Служебная учётная запись LDAP не настроена.",
                       "Вход по паролю может работать без неё. Для SSO, email и Samba настройте directory_bind_dn и "
                       "directory_password_file; чтение каталога не проверено."));
    return report;
  }
  if (base::Status bound = conn.Bind(config_.directory_bind_dn, directory_password_); !bound) {
    if (ldap::ResultCode(bound.error()) == ldap::kInvalidCredentials) {
      report.Add(Failed("ldap_bind_credentials", "Контроллер отклонил служебные учётные данные.",
                        "Проверьте DN и пароль, блокировку, срок действия и состояние служебной записи."));
    } else {
      report.Error("ldap_bind", bound.error());
    }
    return report;
  }
  report.Add(OK("ldap_bind", "Служебный LDAP bind выполнен."));

  const Object objects[] = {
      {config_.base_dn, "ldap_base", "База поиска", "(objectClass=*)"},
      {config_.allowed_group_dn, "ldap_allowed_group", "Разрешённая группа", "(objectClass=group)"},
      {config_.admin_group_dn, "ldap_admin_group", "Группа администраторов", "(objectClass=group)"},
  };
  for (const Object& object : objects) {
    if (object.dn.empty()) continue;
    ldap::SearchRequest q;
    q.base = object.dn;
    q.scope = ldap::Scope::kBaseObject;
    q.deref = ldap::DerefAliases::kNever;
    q.size_limit = 1;
    q.time_limit_seconds = kObjectTimeLimit;
    q.filter = object.filter;
    q.attributes = {"1.1"};
    base::Result<std::vector<ldap::Entry>> found = conn.Search(q);
    if (!found || found->size() != 1) {
      report.Add(Failed(object.code, std::string(object.label) + ": объект не найден или недоступен для чтения.",
                        "Проверьте полный DN и права чтения служебной записи."));
      return report;
    }
    report.Add(OK(object.code, std::string(object.label) + ": объект доступен."));
  }

  report.Add(Warning("ldap_user_scope", "Вход конкретного пользователя и вложенные группы не проверялись.",
                     "Выполните контрольный вход разрешённым и запрещённым пользователями."));
  return report;
}

}  // namespace zivudez::auth
