// The daemon's HTTP front end: one record holding the services the routes
// use, and the handler that puts the security wrapper, the public router and
// the API gate in front of them. The routes answer through answer.h.
//
//   server::Server front;            // filled by the start-up
//   front.Store = &store;
//   front.Token = token;
//   ZV_ASSIGN(http::Handler handler, front.Handler());
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/identity.h"
#include "internal/diagnostics/diagnostics.h"
#include "internal/drivers/capabilities.h"
#include "internal/queue/types.h"
#include "internal/server/answer.h"
#include "internal/server/diagnostic_gate.h"
#include "internal/server/intake.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/base/timefmt.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/net/attempts.h"

namespace zivudez::queue {
class Store;
}
namespace zivudez::drivers {
class Catalog;
class FilterManager;
}
namespace zivudez::backend {
class SMBService;
}
namespace zivudez::antivirus {
class Service;
}
namespace zivudez::auth {
class Authenticator;
class Negotiator;
}
namespace zivudez::scanning {
class Service;
}
namespace zivudez::scaninbox {
class Service;
}
namespace zivudez::maildelivery {
class Service;
}
namespace zivudez::personal {
class Service;
}
namespace zivudez::monitoring {
class Service;
}
namespace zivudez::audit {
class Exporter;
}
namespace zivudez::ipp {
struct Group;
}

namespace zivudez::server {

// The attempt limiter shared by every route that checks a credential: at
// most 20 attempts per client in a window of 60 s opened by its first
// attempt, and 200 failed checks per IPv6 /64. At most 4096 windows are
// tracked in each count; none is given up while it runs, and a crowd that
// fills the table is folded into a window of its own network
// (net::AttemptLimiter).
class loginLimiter {
 public:
  using Clock = net::AttemptLimiter::Clock;
  // Counts one attempt for the request's client and says whether it may
  // proceed. The client is the host of the remote address: an IPv4
  // address mapped into IPv6 counts as itself, an IPv6 address as itself
  // and within its /64 network; a host that is no address (the Unix user
  // id the Samba gateway puts there) is its own key.
  bool allow(const http::Request& req);
  // Tells that the check allowed for the request failed: counted against
  // the allowance of its client's /64.
  void failed(const http::Request& req);
  // For tests: the limiter's idea of now.
  void set_clock(Clock clock) { attempts_.set_clock(std::move(clock)); }

 private:
  net::AttemptLimiter attempts_{{.keys = 4096, .per_address = 20, .per_network = 200, .window = std::chrono::seconds(60)}};
};

// Identities of recently checked Basic credentials, 30 s each, at most 2048.
class credentialCache {
 public:
  using Clock = loginLimiter::Clock;
  std::optional<auth::Identity> find(const std::string& key);
  void store(const std::string& key, const auth::Identity& who);
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct cachedCredential {
    auth::Identity identity;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, cachedCredential> entries_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

// The receipt of one Samba spool id, kept under "samba-job:" and a digest:
// "processing" from before the document is taken, "accepted" with the job
// once it exists. Also the body of the gateway's success answers.
struct sambaReceipt {
  std::string state;
  std::string job_id;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("state", self.state);
    v("job_id", self.job_id);
  }
};

// A printer's choices with one selected value each for media, sides and
// colour.
struct printDefaults {
  drivers::Capabilities capabilities;
  queue::PrintOptions options;
};

// What the IPP endpoint reads of a printer for every request: its row, its
// PPD's defaults (none when the PPD cannot be read) and whether documents
// are watermarked (none when the setting cannot be read), as of the store's
// revision `revision`.
struct ippPrinter {
  queue::Printer printer;
  std::optional<printDefaults> defaults;
  std::optional<bool> watermark;
  uint64_t revision = 0;
  std::chrono::steady_clock::time_point read;

  // The printer group of an anonymous caller's Get-Printer-Attributes
  // answer, encoded once for an address the server is known by (`base`):
  // the attributes before printer-up-time and those after it, which are
  // all as fixed as the snapshot.
  struct EncodedGroup {
    std::string base;
    std::string before_up_time;
    std::string after_up_time;
  };
  mutable std::mutex encoded_mu;
  mutable std::vector<std::shared_ptr<const EncodedGroup>> encoded;
};

// The identity a directory user signed in with, stored under IdentityKey of
// the user name; `expires` in Unix seconds, eight hours after sign-in.
struct identitySnapshot {
  auth::Identity identity;
  int64_t expires = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("identity", self.identity);
    v("expires", self.expires);
  }
};

// The settings key of a user's identity snapshot: "identity:" and the name.
std::string IdentityKey(std::string_view user);

// One administrator's default-printer assignment, to a user name or to a
// directory group's DN.
struct defaultPrinterRule {
  std::string kind;     // "user" or "group"
  std::string subject;  // the user name or the group DN, trimmed
  std::string printer;  // the printer it assigns

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("kind", self.kind);
    v("subject", self.subject);
    v("printer_id", self.printer);
  }
};

// A caller's default printer and which source decided it; `personal` is
// the stored own choice, whether or not it is usable now.
struct defaultPrinterView {
  std::string printer;
  std::string source;  // "personal", "user", "group" or ""
  std::string personal;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("printer_id", self.printer);
    v("source", self.source);
    v("personal_id", self.personal);
  }
};

// Scan rights at a printer's device: like a printer's access rule, but a
// list never set reads back as null.
struct deviceAccess {
  bool is_public = false;
  std::optional<std::vector<std::string>> users;
  std::optional<std::vector<std::string>> groups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("public", self.is_public);
    v("users", self.users);
    v("groups", self.groups);
  }
};

// The device settings of one printer (settings key "mobile-device:" and
// the printer id): the linked scanner and who may scan with it there.
struct mobileDevice {
  std::string scanner_id;
  bool scan_with_print = false;
  deviceAccess scan_access;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("scanner_id", self.scanner_id);
    v("scan_with_print", self.scan_with_print);
    v("scan_access", self.scan_access);
  }
};

// An IPP-level refusal: the status code and its status-message.
struct ippFailure {
  uint16_t status = 0;
  std::string message;
};

// Who may call a route behind the API gate. Every caller there is signed in;
// the gate turns away the others with 401 before any route.
enum class Access {
  kAdministrators,
  kUsers,  // every signed-in caller; the route checks what is theirs
};

// The routes behind the API gate, each registered with who may call it. The
// gate asks it whether a caller who is no administrator may make a request,
// so a route users may call says so where it is registered.
class ApiRouter {
 public:
  // As http::Router::Handle.
  base::Status Handle(std::string_view pattern, Access who, http::Handler handler, http::BodyLimit limit = {});

  // Whether a signed-in user who is no administrator may make `req`: a
  // route for users serves it with its own method (HEAD is for
  // administrators only).
  bool UsersMay(const http::Request& req) const;

  http::Router& routes() { return routes_; }
  const http::Router& routes() const { return routes_; }
  // Every pattern registered, with who may call it, in registration order.
  const std::vector<std::pair<std::string, Access>>& registered() const { return registered_; }

 private:
  http::Router routes_;
  std::vector<std::pair<std::string, Access>> registered_;
  // The same patterns as routes_ for the routes users may call.
  http::Router users_;
};

// The front end. Its service pointers and settings are filled by the
// start-up before Handler is called and only read afterwards; a service left
// null is answered as unavailable by the routes that need it. What changes
// while it serves is kept by objects that guard themselves (the limiter,
// the credential cache, the gateway intakes, the connection tests' gate)
// and by the IPP endpoint's printer snapshots under their own mutex.
struct Server {
  backend::SMBService* SMB = nullptr;
  antivirus::Service* Antivirus = nullptr;
  std::string PublicURL;                 // -public-url as given; "" when not set
  // The wall clock against which a Create-Job's wait for its document is
  // measured; tests move it.
  std::function<base::SysTime()> IPPClock = [] { return base::Now(); };
  auth::Authenticator* Domain = nullptr; // the directory client, when configured
  auth::Negotiator* SSO = nullptr;       // the Kerberos acceptor, when configured
  queue::Store* Store = nullptr;
  std::string Token;                     // the administrator token
  drivers::Catalog* Catalog = nullptr;
  drivers::FilterManager* Filters = nullptr;  // CUPS filter packages
  scanning::Service* Scans = nullptr;         // the scan store
  scaninbox::Service* Inboxes = nullptr;      // the scan destinations
  maildelivery::Service* Mail = nullptr;      // SMTP settings and scan mail
  personal::Service* Personal = nullptr;  // PIN codes and follow-me
  monitoring::Service* Monitoring = nullptr;  // printer monitoring
  audit::Exporter* Audit = nullptr;           // the SIEM feed
  base::Context Background;              // parent of work that routes start
  // PEM files the connection tests trust beside the system store; set by
  // in-process tests only.
  std::vector<std::string> diagnosticCAs;

  loginLimiter limiter;
  credentialCache credentials;
  sambaIntake samba_intake;  // samba.cpp
  mailIntake mail_intake;    // email_print.cpp
  diagnosticGate diagGate;   // diagnostics.cpp

  // The daemon's handler: the security wrapper around the public router.
  // Called once; the routers are fixed when it returns.
  base::Result<http::Handler> Handler();
  // The body limits of its routes, for the server that serves it; set by
  // Handler.
  http::BodyLimits RouteBodyLimits;
  // The API routes behind the gate and who may call each; set by Handler.
  std::vector<std::pair<std::string, Access>> APIAccess;
  // The keys of the console pages `who` may open, in the console's order:
  // each page opens with one API route, and a caller may open the pages
  // whose route the gate lets them call. GET /api/session tells them.
  std::vector<std::string> consolePages(const auth::Identity& who) const;

  // The caller's identity: one an endpoint placed in the request context,
  // else the administrator token as a bearer, else a valid session cookie.
  std::optional<auth::Identity> identity(const http::Request& req) const;
  // The same, with a failure to read the identity snapshot as an error
  // (the caller answers 503) rather than as no identity.
  base::Result<std::optional<auth::Identity>> readIdentity(const http::Request& req) const;
  // Lower-case hex HMAC-SHA256 of `text` under the administrator token.
  std::string Signed(std::string_view text) const;

  // Sign-in (session.cpp, session_routes.cpp).
  // The token as the password of local-admin, else the directory's answer.
  base::Result<auth::Identity> authCredentials(const base::Context& ctx, std::string_view user,
                                               std::string_view password);
  // HTTP Basic credentials through the 30 s cache, counted by the limiter
  // when not cached.
  base::Result<auth::Identity> cachedCredentials(const http::Request& req, std::string_view user,
                                                 std::string_view password);
  // Stores a directory user's identity snapshot and sets the session
  // cookie; false when it has answered an error itself.
  bool sessionFor(http::ResponseWriter& w, const http::Request& req, const std::string& user, bool admin,
                  const std::vector<std::string>& groups);
  // The WWW-Authenticate header of a 401 answer, and its value.
  void challenge(http::ResponseWriter& w) const;
  std::string challengeField() const;
  // One step of HTTP Negotiate; sets the acceptor's reply token.
  std::optional<auth::Identity> negotiate(http::ResponseWriter& w, const http::Request& req);
  void login(http::Request& req, http::ResponseWriter& w);
  void loginSSO(http::Request& req, http::ResponseWriter& w);
  void logout(http::Request& req, http::ResponseWriter& w);
  void currentSession(http::Request& req, http::ResponseWriter& w);

  // Follow-me (personal.cpp).
  // The options with the owner's follow-me flag.
  base::Result<queue::PrintOptions> holdOptions(const base::Context& ctx, std::string_view owner,
                                                queue::PrintOptions options);
  base::Status personalRoutes(ApiRouter& api);
  // The SMTP settings, scan-mail rules and scan delivery records, which
  // personalRoutes registers (mail_settings.cpp).
  base::Status mailSettingsRoutes(ApiRouter& api);
  // Releases the owner's held jobs that the printer can take, judging the
  // printer for `judge`, and writes the whole answer.
  void releaseOwner(http::ResponseWriter& w, const http::Request& req, const auth::Identity& judge,
                    const std::string& owner, const std::string& printer_id);
  // POST /terminal/{id}/release: a release terminal's PIN entry.
  void terminalRelease(http::Request& req, http::ResponseWriter& w);

  // Default printers (default_printer.cpp).
  base::Result<defaultPrinterView> printDefault(const http::Request& req) const;
  base::Status defaultPrinterRoutes(ApiRouter& api);

  // The Kerberos acceptor's state and key table upload (sso.cpp).
  base::Status ssoRoutes(ApiRouter& api);

  // The configured public URL, else the request's own origin.
  std::string baseURL(const http::Request& req) const;

  // Client set-up downloads (clients.cpp, client_ppd.cpp): a script that
  // adds a printer of this server to a user's computer, and the PPD of the
  // Linux queue, offering the printer's choices with `defaults` selected.
  base::Status clientRoutes(ApiRouter& api);
  void clientScript(http::Request& req, http::ResponseWriter& w);
  base::Result<std::string> clientPPD(const queue::PrintOptions& defaults, const queue::Printer& printer) const;

  // The stored branding over its defaults.
  struct Branding {
    std::string name;
    std::string color;
    std::string logo;  // PNG bytes; empty without a logo
  };
  base::Result<Branding> branding(const base::Context& ctx) const;
  // Registers the branding routes: three open ones on `public_routes` and
  // the administrators' update on `api`.
  base::Status brandingRoutes(http::Router& public_routes, ApiRouter& api);

  // The print path's settings routes on the API router, each group in its
  // own file: the CUPS filter inventory and package download, the
  // watermark policy, a printer's SMB account, the antivirus policy and
  // its test, and the PPD catalogue.
  base::Status filterRoutes(ApiRouter& api);
  base::Status policyRoutes(ApiRouter& api);
  base::Status smbRoutes(ApiRouter& api);
  base::Status antivirusRoutes(ApiRouter& api);
  base::Status driverRoutes(ApiRouter& api);

  // The connection tests of the directory, Kerberos, SMTP, printers and
  // scanners (diagnostics.cpp).
  base::Status diagnosticRoutes(ApiRouter& api);

  // Printer monitoring's administrator routes (monitoring.cpp).
  base::Status monitoringRoutes(ApiRouter& api);

  // Who may use which printer, and the options a job gets (permissions.cpp).
  bool allowedPrinter(const http::Request& req, const queue::Printer& printer) const;
  // The same for a given caller.
  bool allowedPrinter(const base::Context& ctx, const std::optional<auth::Identity>& who,
                      const queue::Printer& printer) const;
  // The same, with the error of an access rule that could not be read.
  base::Result<bool> mayUse(const base::Context& ctx, const std::optional<auth::Identity>& who,
                            const queue::Printer& printer) const;
  bool allowedAccess(const http::Request& req, bool is_public, const std::vector<std::string>& users,
                     const std::vector<std::string>& groups) const;
  // The printer, when it exists and the caller may use it; otherwise it has
  // answered 404 "printer not found", or 503 when the store could not say.
  std::optional<queue::Printer> permittedPrinter(http::ResponseWriter& w, const http::Request& req,
                                                 std::string_view id) const;
  // The printers the caller may use, ordered by name.
  base::Result<std::vector<queue::Printer>> visiblePrinters(const http::Request& req) const;
  base::Result<drivers::Capabilities> capabilities(const queue::Printer& printer) const;
  base::Result<printDefaults> defaults(const queue::Printer& printer) const;
  // Capability defaults, overlaid by the caller's saved preferences, then by
  // `requested`, checked against what the printer offers.
  base::Result<queue::PrintOptions> effectiveOptions(const http::Request& req, const queue::Printer& printer,
                                                     const queue::PrintOptions& requested) const;
  // The access-rule and preference routes of a printer.
  base::Status printerRoutes(ApiRouter& api);

  // E-mail printing (email_print.cpp): the settings routes and the mail
  // gateway's intake, one message at a time.
  base::Status emailRoutes(ApiRouter& api);
  void incomingEmail(http::Request& req, http::ResponseWriter& w);

  // Scanning (scanning.cpp) and the devices phones open (mobile.cpp).
  base::Status scanRoutes(ApiRouter& api);
  base::Status mobileRoutes(ApiRouter& api);
  // The printer's device record over the zero record.
  base::Result<mobileDevice> deviceRecord(const base::Context& ctx, std::string_view printer_id) const;
  // Whether the caller may scan at this printer's device.
  bool allowedDeviceScan(const http::Request& req, const queue::Printer& printer, const mobileDevice& record) const;
  bool allowedDeviceScan(const http::Request& req, const std::optional<auth::Identity>& who,
                         const queue::Printer& printer, const mobileDevice& record) const;
  // Whether the caller may use the scanner: administrators always, others
  // through a printer whose device links it and admits them.
  bool allowedScanner(const http::Request& req, std::string_view scanner_id) const;

  // The IPP printer endpoint (ipp.cpp, ipp_defaults.cpp).
  void ipp(http::Request& req, http::ResponseWriter& w);
  // Its look at a request's attributes on the event loop, before the
  // document comes (see http::BodyScreen).
  http::Screening ippScreen(const http::Request& req, std::string_view start, bool whole) const;
  // Who the caller of the endpoint is; the Negotiate step may set a
  // WWW-Authenticate header on the answer.
  // `unavailable`, when given, is set when credentials went unchecked
  // because the directory did not answer.
  std::optional<auth::Identity> ippIdentity(http::ResponseWriter& w, const http::Request& req,
                                            bool* unavailable = nullptr);
  // The printer's snapshot: the one kept while the store's revision is the
  // one it was read at (and for a second at most, since a store shared
  // with another process changes without raising it here), else read
  // again, and kept when all of it could be read.
  base::Result<std::shared_ptr<const ippPrinter>> ippSnapshot(const base::Context& ctx, std::string_view id) const;
  mutable std::mutex ippPrintersMu;
  mutable std::map<std::string, std::shared_ptr<const ippPrinter>, std::less<>> ippPrinters;
  // The printer's defaults, with the caller's saved preferences when the
  // request carries a named identity.
  base::Result<printDefaults> defaultsFor(const http::Request& req, const ippPrinter& printer) const;
  // Fills the printer group of a Get-Printer-Attributes answer in its
  // fixed order; a failure leaves the group as far as it got.
  std::optional<ippFailure> printerAttributes(const http::Request& req, const ippPrinter& printer,
                                              const std::string& printer_uri, ipp::Group& group) const;

  // The Samba gateway socket's handler (samba.cpp): POST /submit from the
  // users of `users` (decimal Unix user id to directory principal).
  http::Handler SambaHandler(std::map<std::string, std::string> users);

  // The scan inboxes (scan_inbox.cpp): the administrators' routes of the
  // destinations and the FTP server, and the WebDAV endpoint of devices.
  base::Status scanInboxRoutes(ApiRouter& api);
  void inbox(http::Request& req, http::ResponseWriter& w);

  // The REST print API (rest.cpp).
  // True when the job exists and is the caller's (or the caller is an
  // administrator); otherwise it has answered 404 "job not found".
  bool ownJob(http::ResponseWriter& w, const http::Request& req, std::string_view id) const;
  // Sets the job list's header "Zivudez-Job-Counts": a JSON object of the
  // caller's visible jobs by state, for the states the console counts
  // (waiting and needing attention), exact however long the list. False
  // when it has answered the store's error itself.
  bool jobCounts(const http::Request& req, http::ResponseWriter& w) const;
  // GET /api/jobs: one page of the jobs the caller may see.
  void jobList(const http::Request& req, http::ResponseWriter& w) const;
  // The caller's list of jobs; with `ipp_numbers`, their IPP numbers too.
  base::Result<std::vector<queue::Job>> visibleJobs(const http::Request& req,
                                                    std::vector<int64_t>* ipp_numbers = nullptr) const;
  // Takes one uploaded document into the job store; on refusal it has
  // answered the request itself. `outcome_unknown`, when given, tells a
  // refusal whose commit may have happened (the job may exist) from one
  // that stored nothing.
  std::optional<queue::Job> acceptPrint(http::ResponseWriter& w, http::Request& req, bool* outcome_unknown = nullptr);
  void writeAccepted(http::ResponseWriter& w, const queue::Job& job) const;
  void addPrinter(http::Request& req, http::ResponseWriter& w);
  void pause(http::Request& req, http::ResponseWriter& w);
  void submit(http::Request& req, http::ResponseWriter& w);
  // Printers, jobs and their uploads, history and cancel.
  base::Status restRoutes(ApiRouter& api);
};

// Text escaped for XML character data; characters XML does not allow
// become U+FFFD.
std::string xmlEscape(std::string_view text);

// Checks an access list before it is stored; the first failure with its
// Russian message.
base::Status validateAccess(const queue::PrinterAccess& access);

// A group entry that names a directory group: it parses, and it is not the
// empty DN, which would otherwise equal any other empty entry.
bool GroupDN(std::string_view text);
// Both name directory groups and the DNs are equal, attribute types
// ignoring ASCII case and values after Unicode case folding.
bool SameGroup(std::string_view a, std::string_view b);

// The media type of a Content-Type value: type and subtype in lower case,
// parameters dropped; nullopt when malformed.
std::optional<std::string> ParseMediaType(std::string_view value);

// Sets the security headers, refuses foreign origins and cross-site
// fetches, and answers 500 for an inner handler that throws.
http::Handler SecurityWrapper(http::Handler inner);

// The settings key of the receipt of one gateway message: the sender in
// lower case (Unicode rules), a NUL byte and the gateway's message id,
// digested.
std::string emailReceiptKey(std::string_view sender, std::string_view message_id);

// A single-quoted shell word of `text`.
std::string shQuote(std::string_view text);
// A single-quoted PowerShell string of `text`; every quote character that
// would end it is doubled.
std::string psQuote(std::string_view text);

// The eSCL check of a scanner: one GET of its ScannerCapabilities, without
// keep-alive, proxy or redirects, read up to 1 MiB. `extra_ca` is trusted
// beside the system store (tests).
diagnostics::Report diagnoseScanner(const base::Context& ctx, std::string_view base_uri,
                                    const std::vector<std::string>& extra_ca = {});

// The most of a capabilities answer the scanner check reads; one byte more
// is an answer too large.
inline constexpr size_t kMaxScannerCapabilities = 1 << 20;

// The local name of an XML document's root element (any namespace, whose
// prefix must be bound), read no further than its start tag and without
// any external or parameter entity; nullopt when the bytes are not XML up
// to there. The scanner check reads its capabilities answer with it.
std::optional<std::string> XMLRootElement(std::string_view body);

// Branding pieces, exposed for their tests.
base::Result<std::array<uint8_t, 3>> brandColor(std::string_view color);
std::string brandShade(const std::array<uint8_t, 3>& rgb, double factor);
base::Result<std::string> normalizeBrandLogo(std::string_view base64);
std::string brandPage(std::string_view page, std::string_view name, std::string_view color, std::string_view logo);

}  // namespace zivudez::server
