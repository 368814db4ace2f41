// Who may use which printer, which options a user's job gets, and the routes
// through which administrators set a printer's access rule and users keep
// their print preferences.
#include <string>
#include <utility>

#include "internal/backend/backend.h"
#include "internal/drivers/catalog.h"
#include "internal/queue/store.h"
#include "internal/server/answer.h"
#include "internal/server/server.h"
#include "platform/base/casefold.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/ldap/dn.h"

namespace zivudez::server {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Applies to users and groups separately, so a rule may hold 100 of each; the 101st entry in
// either list is refused. The two limits below count bytes, not characters, so non-ASCII names
// reach them sooner.
constexpr size_t kMaxAccessEntries = 100;
constexpr size_t kMaxUserBytes = 254;
constexpr size_t kMaxGroupBytes = 2048;

}  // namespace

// A text that parses to an empty DN is refused along with one that does not parse, since it names
// no group.
bool GroupDN(std::string_view text) {
  Result<ldap::DN> dn = ldap::ParseDN(text);
  return dn && !dn->empty();
}

// Both sides must be real DNs before they are compared, so an empty or malformed entry matches
// nothing, not even an identical one.
bool SameGroup(std::string_view a, std::string_view b) { return GroupDN(a) && GroupDN(b) && ldap::EqualDN(a, b); }

namespace {

// Looks at media, sides and color only; other fields, such as copies and follow_me, do not count
// as asking for something.
bool Empty(const queue::PrintOptions& o) { return o.media.empty() && o.sides.empty() && o.color.empty(); }

// Whether an access list admits `who`: an administrator or a public
// printer always; else a listed user name ignoring case, or a listed group
// equal to one of the caller's groups as parsed DNs.
bool Admits(const std::optional<auth::Identity>& who, bool is_public, const std::vector<std::string>& users,
            const std::vector<std::string>& groups) {
  if (!who) return false;
  if (who->admin || is_public) return true;
  for (const std::string& user : users) {
    if (base::EqualFold(user, who->user)) return true;
  }
  // Each pair is parsed anew: 100 listed groups against a caller in 50 groups can take 5000
  // comparisons. User names are tried first because they are cheaper.
  for (const std::string& group : groups) {
    for (const std::string& mine : who->groups) {
      if (SameGroup(group, mine)) return true;
    }
  }
  return false;
}

}  // namespace

bool Server::allowedAccess(const http::Request& req, bool is_public, const std::vector<std::string>& users,
                           const std::vector<std::string>& groups) const {
  return Admits(identity(req), is_public, users, groups);
}

// Resolves the caller anew on each call; use the overload with `who` when the identity is already
// at hand.
bool Server::allowedPrinter(const http::Request& req, const queue::Printer& printer) const {
  return allowedPrinter(req.context, identity(req), printer);
}

// Folds a failed check into a refusal, so an unreadable rule never admits anyone. Callers that
// must tell an outage from a refusal use mayUse instead.
bool Server::allowedPrinter(const base::Context& ctx, const std::optional<auth::Identity>& who,
                            const queue::Printer& printer) const {
  Result<bool> allowed = mayUse(ctx, who, printer);
  return allowed && *allowed;
}

// Three outcomes: true, false, or an error when the store is unavailable.
Result<bool> Server::mayUse(const base::Context& ctx, const std::optional<auth::Identity>& who,
                            const queue::Printer& printer) const {
  // Administrators pass before the store is touched, so their access does not depend on a readable
  // rule.
  if (who && who->admin) return true;
  if (!who || Store == nullptr) return false;
  Result<queue::PrinterAccess> rule = Store->Access(ctx, printer.id);
  // Only an outage is passed on as an error. Any other failure to get the rule, in the next line,
  // means no access.
  if (!rule && Unavailable(rule.error())) return rule.error();
  if (!rule) return false;
  return Admits(who, rule->is_public, rule->users, rule->groups);
}

// Returns the printer only if the caller may use it; otherwise the answer has already been written
// and the handler must return without writing another. A returned printer also means that Store is
// not null.
std::optional<queue::Printer> Server::permittedPrinter(http::ResponseWriter& w, const http::Request& req,
                                                       std::string_view id) const {
  if (Store != nullptr) {
    Result<queue::Printer> printer = Store->Printer(req.context, id);
    // A store that cannot be read says nothing of the printer.
    Result<bool> allowed = printer ? mayUse(req.context, identity(req), *printer) : Result<bool>(printer.error());
    // Must come before the 404: during an outage a client would otherwise be told that an existing
    // printer is gone.
    if (!allowed && Unavailable(allowed.error())) {
      respond(w, allowed.error());
      return std::nullopt;
    }
    // Moving out is valid here because allowed holds a value only if printer does.
    if (allowed && *allowed) return std::move(*printer);
  }
  // Unknown and forbidden printers get the same answer, so a caller cannot find out which ids
  // exist.
  http::Error(w, "printer not found", 404);
  return std::nullopt;
}

Result<std::vector<queue::Printer>> Server::visiblePrinters(const http::Request& req) const {
  if (Store == nullptr) return Error::New("job store unavailable");
  ZV_ASSIGN(std::vector<queue::Printer> all, Store->Printers(req.context));
  std::vector<queue::Printer> out;
  for (queue::Printer& p : all) {
    // A printer whose rule cannot be read is left out and the listing goes on; only a failure to
    // read the printer list itself is returned as an error.
    if (allowedPrinter(req, p)) out.push_back(std::move(p));
  }
  return out;
}

// Also applied to the scan access of a paired device. The first bad entry decides the message, and
// nothing is changed or normalised, so entries are stored as they were sent.
Status validateAccess(const queue::PrinterAccess& access) {
  if (access.users.size() > kMaxAccessEntries || access.groups.size() > kMaxAccessEntries) {
    return Error::New("слишком много правил доступа");
  }
  for (const std::string& user : access.users) {
    // The test for a UPN is loose: an "@" anywhere will do. Control and format characters are
    // refused because they would make two different names look alike.
    if (user.size() > kMaxUserBytes || user.find('@') == std::string::npos ||
        base::HasControlOrFormatCharacter(user)) {
      return Error::New("нужен UPN пользователя");
    }
  }
  for (const std::string& group : access.groups) {
    // The length is tested first so that an oversized text is never handed to the DN parser.
    if (group.size() > kMaxGroupBytes) return Error::New("слишком длинный DN группы");
    // A group that does not parse could never match in SameGroup, so it is refused here instead of
    // being stored as a dead entry.
    if (base::HasControlOrFormatCharacter(group) || !GroupDN(group)) return Error::New("нужен полный DN группы");
  }
  return base::Ok();
}

// Without a PPD the capabilities are built in code; with one they are read from the catalogue and
// derived on each call, so a missing catalogue is an error only for printers that have a ppd_id.
Result<drivers::Capabilities> Server::capabilities(const queue::Printer& printer) const {
  if (printer.ppd_id.empty()) {
    drivers::Capabilities caps = drivers::DirectCapabilities();
    // A printer told the colour mode prints a monochrome job as one; the
    // others print the document as it is, which a monochrome job must not
    // be given to.
    if (backend::SendsPrintOptions(printer)) caps.color.push_back("monochrome");
    return caps;
  }
  if (Catalog == nullptr) return Error::New("каталог PPD недоступен");
  ZV_ASSIGN(std::string ppd, Catalog->PPD(printer.ppd_id));
  return drivers::CapabilitiesFor(ppd);
}

Result<printDefaults> Server::defaults(const queue::Printer& printer) const {
  ZV_ASSIGN(drivers::Capabilities caps, capabilities(printer));
  // The defaults are copied before caps is moved from in the next line; in the other order they
  // would be read from a moved-from object.
  queue::PrintOptions options = caps.defaults;
  return printDefaults{std::move(caps), std::move(options)};
}

// Combines three sources: the printer's capabilities, the caller's saved preferences and what this
// job asks for. The preferences are read first because the fallback for unreadable capabilities
// depends on them being empty.
Result<queue::PrintOptions> Server::effectiveOptions(const http::Request& req, const queue::Printer& printer,
                                                     const queue::PrintOptions& requested) const {
  std::optional<auth::Identity> who = identity(req);
  queue::PrintOptions saved;
  if (Store == nullptr) return Error::New("job store unavailable");
  Result<queue::PrintOptions> stored = Store->Preferences(req.context, who ? who->user : "", printer.id);
  if (!stored) return stored.error();
  saved = std::move(*stored);
  Result<drivers::Capabilities> caps = capabilities(printer);
  if (!caps) {
    // A printer whose PPD cannot be read still takes jobs that ask for nothing.
    if (Empty(saved) && Empty(requested)) return queue::PrintOptions{};
    return caps.error();
  }
  // Saved and requested options are passed separately, and a combination that Resolve rejects ends
  // the call with its error.
  ZV_ASSIGN(queue::PrintOptions resolved, caps->Resolve(saved, requested));
  // Cleared after resolving, so that neither a saved nor a requested value survives.
  resolved.follow_me = false;
  return resolved;
}

Status Server::printerRoutes(ApiRouter& api) {
  // Handlers copy this pointer, not the local variable, so the Server must outlive the router that
  // holds them.
  Server* self = this;

  ZV_TRY(api.Handle("GET /api/printers/{id}/access", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    // For an administrator this amounts to an existence check, as mayUse does not read the rule
    // for them.
    std::optional<queue::Printer> printer = self->permittedPrinter(w, req, req.PathValue("id"));
    if (!printer) return;
    respond(w, self->Store->Access(req.context, printer->id));
  }));

  ZV_TRY(api.Handle("PUT /api/printers/{id}/access", Access::kAdministrators, [self](http::Request& req, http::ResponseWriter& w) {
    queue::PrinterAccess rule;
    if (!decode(w, req, &rule)) return;
    // Checked before storing, so a refused rule leaves the current one in force.
    if (Status valid = validateAccess(rule); !valid) return http::Error(w, valid.error().message(), 400);
    Status stored = self->Store->SetAccess(req.context, req.PathValue("id"), rule.is_public, rule.users, rule.groups);
    if (!stored) return respond(w, stored.error());
    respond(w, base::ToJson(rule));
  }));

  ZV_TRY(api.Handle("GET /api/printers/{id}/preferences", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    std::optional<queue::Printer> printer = self->permittedPrinter(w, req, req.PathValue("id"));
    if (!printer) return;
    Result<drivers::Capabilities> caps = self->capabilities(*printer);
    // Ends with a 409 before effectiveOptions is reached, so its allowance for unreadable
    // capabilities has no effect here: without them there is nothing to choose from.
    if (!caps) return http::Error(w, caps.error().message(), 409);
    // An empty request gives what a job with no options of its own would get from the saved
    // preferences.
    Result<queue::PrintOptions> options = self->effectiveOptions(req, *printer, {});
    if (!options) return respond(w, options.error());
    base::Json answer = base::Json::object();
    answer["capabilities"] = base::ToJson(*caps);
    answer["options"] = base::ToJson(*options);
    respond(w, answer);
  }));

  ZV_TRY(api.Handle("PUT /api/printers/{id}/preferences", Access::kUsers, [self](http::Request& req, http::ResponseWriter& w) {
    std::optional<queue::Printer> printer = self->permittedPrinter(w, req, req.PathValue("id"));
    if (!printer) return;
    queue::PrintOptions wanted;
    if (!decode(w, req, &wanted)) return;
    // Preferences hold media, sides and colour; copies are asked per job,
    // and a saved number would multiply every later job.
    if (wanted.copies != 0) return http::Error(w, base::ErrInvalidJSON.message(), 400);
    Result<drivers::Capabilities> caps = self->capabilities(*printer);
    if (!caps) return http::Error(w, caps.error().message(), 409);
    // Resolved against empty options, not the stored ones, so the new preferences replace the old
    // as a whole and a field left out does not keep its earlier value.
    Result<queue::PrintOptions> resolved = caps->Resolve({}, wanted);
    if (!resolved) return http::Error(w, resolved.error().message(), 400);
    resolved->follow_me = false;
    std::optional<auth::Identity> who = self->identity(req);
    // The resolved options are saved and sent back, so the client sees what was stored rather than
    // what it sent.
    Status saved = self->Store->SetPreferences(req.context, who ? who->user : "", printer->id, *resolved);
    if (!saved) return respond(w, saved.error());
    respond(w, base::ToJson(*resolved));
  }));

  return base::Ok();
}

}  // namespace zivudez::server
