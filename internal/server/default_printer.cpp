// Default printers: each user's own choice under "print_default:", and the
// administrator's rules for named users and directory groups under
// "print_default_rules"; the console's print page preselects the first of
// these that names a printer the caller may use.
#include <optional>
#include <string>
#include <vector>

#include "internal/queue/store.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/base/casefold.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/ldap/dn.h"

namespace zivudez::server {

using base::Result;

namespace {

constexpr std::string_view kRulesKey = "print_default_rules";
constexpr size_t kMaxRules = 100;
constexpr size_t kMaxSubjectBytes = 1024;

std::string PersonalKey(std::string_view user) { return "print_default:" + std::string(user); }

struct ChoiceRequest {
  std::optional<std::string> printer;  // absent and null alike are nullopt
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("printer_id", self.printer);
  }
};

// Checks the next rule of a list against the rules before it, trimming its
// subject; the refusal's Russian text, or nullopt when it passes the
// checks that need no store.
class RuleChecker {
 public:
  std::optional<std::string_view> Check(defaultPrinterRule& rule) {
    rule.subject = std::string(base::TrimSpace(rule.subject));
    const std::string& subject = rule.subject;
    if (subject.empty() || subject.size() > kMaxSubjectBytes ||
        base::HasControlOrFormatCharacter(subject)) {
      return "Укажите пользователя или полный DN группы";
    }
    if (rule.kind == "user") {
      for (const std::string& earlier : users_) {
        if (base::EqualFold(earlier, subject)) return "Пользователь указан дважды";
      }
      users_.push_back(subject);
    } else if (rule.kind == "group") {
      if (!GroupDN(subject)) return "Укажите полный DN группы";
      for (const std::string& earlier : groups_) {
        if (SameGroup(earlier, subject)) return "Группа указана дважды";
      }
      groups_.push_back(subject);
    } else {
      return "Выберите пользователя или группу";
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> users_, groups_;
};

}  // namespace

Result<defaultPrinterView> Server::printDefault(const http::Request& req) const {
  if (Store == nullptr) return base::Error::New("job store unavailable");
  std::optional<auth::Identity> who = identity(req);
  if (!who) return base::Error::New("no identity");

  // A printer id names a usable printer when it exists and the caller may
  // use it; a printer that has gone is passed over, other failures fail.
  auto usable = [&](const std::string& id) -> Result<bool> {
    if (id.empty()) return false;
    Result<queue::Printer> printer = Store->Printer(req.context, id);
    if (!printer && base::Is(printer.error(), queue::ErrNotFound)) return false;
    if (!printer) return printer.error();
    return allowedPrinter(req.context, who, *printer);
  };

  defaultPrinterView view;
  ZV_TRY(Store->Setting(req.context, PersonalKey(who->user), &view.personal));
  ZV_ASSIGN(bool personal, usable(view.personal));
  if (personal) {
    view.printer = view.personal;
    view.source = "personal";
    return view;
  }
  std::vector<defaultPrinterRule> rules;
  ZV_TRY(Store->Setting(req.context, kRulesKey, &rules));
  // Every user rule before any group rule; within a kind, list order.
  auto matches = [&](const defaultPrinterRule& rule, std::string_view kind) {
    if (rule.kind != kind) return false;
    if (kind == "user") return base::EqualFold(rule.subject, who->user);
    for (const std::string& group : who->groups) {
      if (SameGroup(rule.subject, group)) return true;
    }
    return false;
  };
  for (std::string_view kind : {"user", "group"}) {
    for (const defaultPrinterRule& rule : rules) {
      if (!matches(rule, kind)) continue;
      ZV_ASSIGN(bool ok, usable(rule.printer));
      if (!ok) continue;
      view.printer = rule.printer;
      view.source = rule.kind;
      return view;
    }
  }
  return view;
}

base::Status Server::defaultPrinterRoutes(ApiRouter& api) {
  Server* self = this;

  ZV_TRY(api.Handle("GET /api/me/default-printer", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    respond(w, self->printDefault(req));
  }));

  ZV_TRY(api.Handle("PUT /api/me/default-printer", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    ChoiceRequest body;
    if (!decode(w, req, &body)) return;
    if (!body.printer) return http::Error(w, "Укажите printer_id", 400);
    if (!body.printer->empty() && !self->permittedPrinter(w, req, *body.printer)) return;
    std::optional<auth::Identity> who = self->identity(req);
    if (!who) return http::Error(w, "unauthorized", 401);
    base::Status stored = self->Store->SetSetting(req.context, PersonalKey(who->user), *body.printer);
    if (!stored) return http::Error(w, "internal server error", 500);
    respond(w, self->printDefault(req));
  }));

  ZV_TRY(api.Handle("GET /api/print-default-rules", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    std::vector<defaultPrinterRule> rules;
    base::Status read = self->Store->Setting(req.context, kRulesKey, &rules);
    if (!read) return respond(w, read.error());
    respond(w, base::ToJson(rules));
  }));

  ZV_TRY(api.Handle("PUT /api/print-default-rules", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    std::optional<std::vector<defaultPrinterRule>> rules;
    if (!decode(w, req, &rules)) return;
    if (!rules || rules->size() > kMaxRules) {
      return http::Error(w, "Передайте список из не более чем 100 назначений", 400);
    }
    RuleChecker checker;
    for (defaultPrinterRule& rule : *rules) {
      if (std::optional<std::string_view> refused = checker.Check(rule)) return http::Error(w, *refused, 400);
      // Only that the printer exists: who may use it is judged per caller.
      Result<queue::Printer> printer = self->Store->Printer(req.context, rule.printer);
      if (!printer) return respond(w, printer.error());
    }
    base::Status stored = self->Store->SetSetting(req.context, kRulesKey, *rules);
    if (!stored) return http::Error(w, "internal server error", 500);
    respond(w, base::ToJson(*rules));
  }));

  return base::Ok();
}

}  // namespace zivudez::server
