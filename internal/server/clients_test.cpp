// The client set-up downloads: the route's answers, the generated PPD
// checked by cupstestppd, the shell script checked by bash and shellcheck,
// and the PowerShell script's quoting checked by a tokenizer of
// PowerShell's verbatim strings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "internal/server/catalog_test_fixture.h"
#include "internal/server/server.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/process/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/skip.h"

namespace zivudez::server {
namespace {

using namespace std::chrono_literals;

// Golden files are read from the source tree, not from the build directory.
const std::string kGoldenDir = std::string(ZIVUDEZ_SOURCE_DIR) + "/internal/server/testdata/client_ppd/";

// Six sizes (B5 with the JIS dimensions), three duplex modes, two colours.
const std::string kFullPPD = drivers::testing::PPDText("Acme", "Laser 9",
                                                       "*DefaultPageSize: A4\n"
                                                       "*PageSize A4/A4: \"x\"\n*PaperDimension A4: \"595 842\"\n"
                                                       "*PageSize A3/A3: \"x\"\n*PaperDimension A3: \"842 1191\"\n"
                                                       "*PageSize A5/A5: \"x\"\n*PaperDimension A5: \"420 595\"\n"
                                                       "*PageSize Letter: \"x\"\n*PaperDimension Letter: \"612 792\"\n"
                                                       "*PageSize Legal: \"x\"\n*PaperDimension Legal: \"612 1008\"\n"
                                                       "*PageSize B5: \"x\"\n*PaperDimension B5: \"516 729\"\n"
                                                       "*DefaultDuplex: None\n*Duplex None: \"x\"\n"
                                                       "*Duplex DuplexNoTumble: \"x\"\n*Duplex DuplexTumble: \"x\"\n"
                                                       "*DefaultColorModel: RGB\n*ColorModel RGB: \"x\"\n"
                                                       "*ColorModel Gray: \"x\"\n");
// Monochrome, with B5 of the ISO dimensions.
const std::string kMonoPPD = drivers::testing::PPDText("Acme", "Mono 2",
                                                       "*DefaultPageSize: B5\n"
                                                       "*PageSize B5: \"x\"\n*PaperDimension B5: \"499 709\"\n"
                                                       "*ColorDevice: False\n");

// An acceptor that is never asked: its presence alone selects Negotiate.
class NoNegotiator final : public auth::Negotiator {
 public:
  // Should a test ever reach this call, it gets an error instead of an identity.
  base::Result<auth::Identity> AuthenticateToken(const base::Context&, std::string_view, std::string*) override {
    return base::Error::New("not used");
  }
};

// Five printers cover the cases of the download route: one that takes PDF directly, one that takes
// only PostScript, a colour and a monochrome one with a PPD from the catalogue, and one that
// ordinary users may not use. Tests ask for scripts as a given user through Get or Script and then
// take the answer apart.
class ClientSetup : public CatalogFrontEndTest {
 protected:
  void SetUp() override {
    CatalogFrontEndTest::SetUp();
    // The import comes first because full_ and mono_ refer to catalogue entries, whose ids are the
    // SHA-256 of the PPD text.
    ASSERT_NO_FATAL_FAILURE(ImportPPDs({{"full.ppd", kFullPPD}, {"mono.ppd", kMonoPPD}}));
    direct_ = Add("Direct", {"application/pdf"}, "");
    postscript_ = Add("PostScript only", {"application/postscript"}, "");
    full_ = Add("Full", {}, base::SHA256Hex(kFullPPD));
    mono_ = Add("Mono", {}, base::SHA256Hex(kMonoPPD));
    for (const queue::Printer* p : {&direct_, &postscript_, &full_, &mono_}) {
      // Opens the printer to ordinary users. hidden_ is added after this loop and left out of it,
      // so for alice_ it answers like a printer that does not exist.
      ASSERT_TRUE(store_->SetAccess(base::Background(), p->id, true, {}, {}));
    }
    hidden_ = Add("Hidden", {"application/pdf"}, "");
  }

  // Returns the stored record, whose id the tests need for their paths. If adding fails, the
  // failure is recorded and the caller gets its input back.
  queue::Printer Add(const std::string& name, std::vector<std::string> formats, const std::string& ppd) {
    queue::Printer p;
    p.name = name;
    p.uri = "socket://127.0.0.1:9100";
    p.formats = std::move(formats);
    p.ppd_id = ppd;
    auto added = store_->AddPrinter(base::Background(), p);
    EXPECT_TRUE(added) << added.error().message();
    return added ? *added : p;
  }

  // A GET as `who`, over TLS or not, with the given Host header.
  Answer Get(const std::string& target, const auth::Identity& who, bool tls = false,
             const std::string& host = "127.0.0.1:8631") {
    auto req = http::Request::New("GET", target);
    EXPECT_TRUE(req) << target;
    req->host = host;
    req->header.Set("Host", host);
    // The peer is deliberately not on loopback. The "request on loopback" case still gets a usable
    // address, so that decision rests on the Host value and not on where the connection came from.
    req->remote_address = "192.0.2.10:40000";
    req->tls = tls;
    req->SetBody(std::make_unique<http::StringBody>(""));
    // The identity goes straight into the context, so no credentials are sent. A request without
    // one is answered 401, as the end of RefusalsInTheirOrder shows.
    req->context = WithIdentity(req->context, who);
    http::ResponseRecorder w;
    handler_(*req, w);
    return {w.status(), w.body(), w.sent_header()};
  }

  Answer Script(const queue::Printer& p, const std::string& platform, const auth::Identity& who) {
    return Get("/api/clients/" + p.id + "/" + platform, who);
  }

  // The PPD embedded in a Linux script.
  static std::string EmbeddedPPD(const std::string& script) {
    const std::string marker = "printf '%s' '";
    size_t at = script.find(marker);
    EXPECT_NE(at, std::string::npos) << script;
    // EXPECT does not stop the function, so the missing marker has to be handled here before the
    // offset is used.
    if (at == std::string::npos) return "";
    at += marker.size();
    std::string ppd;
    // Base64 contains no apostrophe, so the next one is the end of the shell string.
    EXPECT_TRUE(base::Base64Decode(script.substr(at, script.find('\'', at) - at), &ppd));
    return ppd;
  }

  queue::Printer direct_, postscript_, full_, mono_, hidden_;
  const auth::Identity alice_{"alice@corp.example", false, {}};
};

// Runs a real tool with a fixed search path and environment, so results do not depend on the
// developer's shell. Standard error is merged into captured_stdout, which lets a failing check
// print the tool's own complaints.
process::Outcome RunTool(std::vector<std::string> argv, const std::string& input = "") {
  process::Spec spec;
  // Looked up before argv is moved away below. A program that is not found keeps its bare name,
  // and the failure then shows up in process::Run.
  auto path = process::LookPath(argv[0], "/usr/bin:/bin:/usr/sbin");
  spec.path = path ? *path : argv[0];
  spec.argv = std::move(argv);
  // The UTF-8 locale matters for the printer names outside ASCII.
  spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.stdin_bytes = input;
  spec.stdout_cap = 1 << 20;
  spec.stderr_to_stdout = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto out = process::Run(ctx, spec);
  cancel();
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : process::Outcome{};
}

bool Have(const char* program) { return !peers::FindProgram(program).empty(); }

TEST_F(ClientSetup, DirectPrinterPPDMatchesItsGoldenFile) {
  auto ppd = server_.clientPPD(drivers::DirectCapabilities().defaults, direct_);
  ASSERT_TRUE(ppd) << ppd.error().message();
  auto golden = base::ReadFile(kGoldenDir + "direct.ppd", 1 << 16);
  ASSERT_TRUE(golden) << golden.error().message();
  // Compared byte for byte, so a deliberate change to what clientPPD writes needs the same change
  // in direct.ppd.
  EXPECT_EQ(*ppd, *golden);
}

// Each PPD through cupstestppd, with the sizes written as the table has
// them; the zero margins only draw warnings.
TEST_F(ClientSetup, PPDsPassCupstestppd) {
  ZV_REQUIRE_PROGRAM("cupstestppd");
  struct Case {
    const queue::Printer* printer;
    std::vector<std::string> lines;
  } cases[] = {
      {&direct_, {"*ColorDevice: True", "*PageSize A4/A4: \"<</PageSize[595.276 841.890]>>setpagedevice\""}},
      {&full_,
       {"*DefaultDuplex: None", "*Duplex DuplexTumble: \"<</Duplex true/Tumble true>>setpagedevice\"",
        "*PageSize B5/B5 (JIS): \"<</PageSize[515.906 728.504]>>setpagedevice\"",
        "*PaperDimension Letter: \"612.000 792.000\"", "*ColorModel Gray: \"\"", "*DefaultColorModel: RGB"}},
      {&mono_,
       {"*ColorDevice: False", "*DefaultColorSpace: Gray", "*DefaultPageSize: ISOB5",
        "*ImageableArea ISOB5: \"0 0 498.898 708.661\"",
        "*OpenUI *ColorModel: PickOne\n*DefaultColorModel: Gray\n*ColorModel Gray: \"\"\n*CloseUI: *ColorModel"}},
  };
  // The sizes come out as exact millimetre sizes, not as the vendor's rounded points. kFullPPD
  // declares B5 as 516 by 729 and gets the JIS size, 515.906 by 728.504; kMonoPPD declares 499 by
  // 709 under the same name and gets ISOB5, 498.898 by 708.661.
  for (const Case& c : cases) {
    auto defaults = server_.defaults(*c.printer);
    ASSERT_TRUE(defaults) << defaults.error().message();
    auto ppd = server_.clientPPD(defaults->options, *c.printer);
    ASSERT_TRUE(ppd) << ppd.error().message();
    // The added newline ties each expected text to the end of a line, so a longer value with the
    // same beginning does not match.
    for (const std::string& line : c.lines) EXPECT_NE(ppd->find(line + "\n"), std::string::npos) << line << "\n" << *ppd;
    const std::string file = dir_ + "/" + c.printer->name + ".ppd";
    ASSERT_TRUE(base::WriteFileAtomic(file, *ppd, 0644));
    process::Outcome out = RunTool({"cupstestppd", file});
    EXPECT_EQ(out.exit_code, 0) << c.printer->name << ":\n" << out.captured_stdout << *ppd;
    EXPECT_NE(out.captured_stdout.find(file + ": PASS\n"), std::string::npos) << out.captured_stdout;
  }
}

// The caller's saved preferences are the queue's defaults.
TEST_F(ClientSetup, SavedPreferencesBecomeThePPDDefaults) {
  // Each value differs from the default in kFullPPD, which is A4, one-sided and RGB, so a match
  // can only come from the saved record.
  queue::PrintOptions saved;
  saved.media = "iso_a3_297x420mm";
  saved.sides = "two-sided-short-edge";
  saved.color = "monochrome";
  ASSERT_TRUE(store_->SetPreferences(base::Background(), alice_.user, full_.id, saved));
  server_.PublicURL = "https://print.example";
  Answer a = Script(full_, "linux.sh", alice_);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string ppd = EmbeddedPPD(a.body);
  // The paper shows up in four Default lines, which clientPPD writes from one name; they must
  // agree.
  for (const char* line : {"*DefaultPageSize: A3\n", "*DefaultPageRegion: A3\n", "*DefaultImageableArea: A3\n",
                           "*DefaultPaperDimension: A3\n", "*DefaultDuplex: DuplexTumble\n",
                           "*DefaultColorModel: Gray\n"}) {
    EXPECT_NE(ppd.find(line), std::string::npos) << line << ppd;
  }
  // Another user of the same printer keeps the printer's defaults.
  Answer other = Script(full_, "linux.sh", auth::Identity{"bob@corp.example", false, {}});
  EXPECT_NE(EmbeddedPPD(other.body).find("*DefaultPageSize: A4\n"), std::string::npos);
}

// Fixes which refusal wins when several apply: first the printer and the caller's access to it,
// then whether it can take PDF, then the platform name. Hence "mac" gives 409 for postscript_,
// while a wrong platform for direct_ gives 404. A printer the caller may not use gets the same
// answer as an unknown one, so its existence is not revealed.
TEST_F(ClientSetup, RefusalsInTheirOrder) {
  const auth::Identity admin{"local-admin", true, {}};
  server_.PublicURL = "https://print.example";
  struct Case {
    std::string name;
    const queue::Printer* printer;  // nullptr: an unknown id
    std::string platform;
    const auth::Identity* who;
    int status;
    std::string text;
  } cases[] = {
      {"unknown printer", nullptr, "linux.sh", &admin, 404, "printer not found"},
      {"printer the caller may not use", &hidden_, "linux.sh", &alice_, 404, "printer not found"},
      {"no PDF, Linux", &postscript_, "linux.sh", &alice_, 409,
       "Для автоматической настройки нужен принтер с PPD или прямой поддержкой PDF"},
      {"no PDF, Windows", &postscript_, "windows.ps1", &alice_, 409,
       "Для автоматической настройки нужен принтер с PPD или прямой поддержкой PDF"},
      {"no PDF, unknown platform", &postscript_, "mac", &alice_, 409,
       "Для автоматической настройки нужен принтер с PPD или прямой поддержкой PDF"},
      {"platform in other case", &direct_, "Linux.sh", &alice_, 404, "404 page not found"},
      {"other platform", &direct_, "linux", &alice_, 404, "404 page not found"},
  };
  queue::Printer unknown;
  // No printer was added under this id. The case runs as an administrator, so the 404 cannot be a
  // matter of access.
  unknown.id = "0123456789abcdef0123456789abcdef";
  for (const Case& c : cases) {
    Answer a = Script(c.printer ? *c.printer : unknown, c.platform, *c.who);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.text + "\n") << c.name;
  }

  // Without the catalogue, a PPD printer's capabilities cannot be read;
  // that comes before the public-URL check.
  server_.PublicURL = "";
  server_.Catalog = nullptr;
  for (const char* platform : {"linux.sh", "windows.ps1"}) {
    // Both obstacles are present at once: no catalogue, and plain HTTP under a name with no public
    // URL. The 409 shows which is checked first.
    Answer a = Get("/api/clients/" + full_.id + "/" + platform, alice_, false, "print.example");
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(a.body, "каталог PPD недоступен\n");
  }
  // Plain HTTP reached under a name: no address to hand out.
  Answer plain = Get("/api/clients/" + direct_.id + "/linux.sh", alice_, false, "print.example");
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.body, "configure public-url\n");
  // The gate lets a signed-in user through.
  Answer anonymous = Call(handler_, "GET", "/api/clients/" + direct_.id + "/linux.sh");
  EXPECT_EQ(anonymous.status, 401);
}

// Preferences that the store cannot read are the server's failure;
// preferences the printer no longer offers are the printer's.
TEST_F(ClientSetup, UnreadablePreferences) {
  server_.PublicURL = "https://print.example";
  queue::PrintOptions gone;
  gone.media = "iso_a3_297x420mm";
  // A3 is a size that direct_ does not offer. The store accepts it all the same; the mismatch is
  // found when the script is asked for.
  ASSERT_TRUE(store_->SetPreferences(base::Background(), alice_.user, direct_.id, gone));
  Answer offered = Script(direct_, "linux.sh", alice_);
  EXPECT_EQ(offered.status, 409);
  EXPECT_EQ(offered.body, "бумага, дуплекс или цвет не поддерживаются выбранным PPD\n");

  // The stored preferences replaced by a text that is no options record.
  ASSERT_TRUE(store_->SetPreferences(base::Background(), alice_.user, full_.id, {}));
  // The value is valid JSON but an array, so it parses and still cannot be read as options.
  ASSERT_TRUE(store_->db().Exec("UPDATE settings SET value = '[1]' WHERE key = ?",
                                 {"preferences:" + alice_.user + ":" + full_.id}));
  Answer broken = Script(full_, "linux.sh", alice_);
  // The cause stays out of the answer: the client sees only the general text.
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_EQ(broken.body, "internal server error\n");
  // The Windows script takes no options.
  EXPECT_EQ(Script(full_, "windows.ps1", alice_).status, 200);
}

TEST_F(ClientSetup, DownloadsAndTheirAddresses) {
  struct Case {
    std::string name;
    std::string public_url;
    bool tls;
    std::string host;
    std::string printer_url;  // what the queue prints to
    std::string device_uri;   // the Linux queue's form of it
  } cases[] = {
      {"loopback public URL", "http://127.0.0.1:8631", false, "elsewhere", "http://127.0.0.1:8631", "ipp://127.0.0.1:8631"},
      {"public URL in capitals", "HTTP://127.0.0.1:8631", false, "elsewhere", "HTTP://127.0.0.1:8631",
       "ipp://127.0.0.1:8631"},
      {"https public URL", "https://print.example", false, "elsewhere", "https://print.example",
       "ipps://print.example"},
      {"request over TLS", "", true, "print.test:8443", "https://print.test:8443", "ipps://print.test:8443"},
      {"request on loopback", "", false, "127.0.0.1:8631", "http://127.0.0.1:8631", "ipp://127.0.0.1:8631"},
  };
  // A configured public URL wins over the request, which is why the Host "elsewhere" appears in no
  // expected address. Without one, the address is built from the Host, as https for a request over
  // TLS. The Linux queue turns http into ipp and https into ipps, and recognises the scheme in
  // capitals too, while the Windows script keeps the URL as it was written.
  for (const Case& c : cases) {
    server_.PublicURL = c.public_url;
    const std::string path = "/api/clients/" + direct_.id + "/";
    Answer linux = Get(path + "linux.sh", alice_, c.tls, c.host);
    ASSERT_EQ(linux.status, 200) << c.name << ": " << linux.body;
    EXPECT_EQ(linux.header.Get("Content-Type"), "text/x-shellscript; charset=utf-8");
    EXPECT_EQ(linux.header.Get("Content-Disposition"), "attachment; filename=\"zivudez-linux.sh\"");
    EXPECT_NE(linux.body.find(" -v '" + c.device_uri + "/ipp/printers/" + direct_.id + "' "), std::string::npos)
        << c.name << "\n" << linux.body;
    Answer windows = Get(path + "windows.ps1", alice_, c.tls, c.host);
    ASSERT_EQ(windows.status, 200) << c.name << ": " << windows.body;
    EXPECT_EQ(windows.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(windows.header.Get("Content-Disposition"), "attachment; filename=\"zivudez-windows.ps1\"");
    EXPECT_NE(windows.body.find("; $uri = '" + c.printer_url + "/ipp/printers/" + direct_.id + "'\n"),
              std::string::npos)
        << c.name << "\n" << windows.body;
    // Windows PowerShell reads a script without a byte order mark in the system's legacy code
    // page, which would garble names outside ASCII. On Linux the mark would stand before "#!" and
    // hide the interpreter line.
    EXPECT_TRUE(windows.body.starts_with("\xef\xbb\xbf# Generated by Zivudez."));
    EXPECT_FALSE(linux.body.starts_with("\xef\xbb\xbf"));
    for (const Answer* a : {&linux, &windows}) {
      // A carriage return would become part of the commands when bash reads the script.
      EXPECT_EQ(a->body.find('\r'), std::string::npos) << c.name;
      EXPECT_EQ(a->body.find(kToken), std::string::npos) << c.name;
      EXPECT_TRUE(a->body.ends_with("\n"));
    }
  }
}

// The Linux script as bash and shellcheck read it, with and without single
// sign-on.
TEST_F(ClientSetup, LinuxScriptLines) {
  server_.PublicURL = "https://print.example";
  NoNegotiator sso;
  for (bool with_sso : {false, true}) {
    // Setting the pointer is enough to switch the login method; the acceptor itself is not called
    // for a download.
    server_.SSO = with_sso ? &sso : nullptr;
    Answer a = Script(direct_, "linux.sh", alice_);
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::string> lines = base::Split(a.body, '\n');
    // Ten lines of script, and an empty last piece after the closing newline.
    ASSERT_EQ(lines.size(), 11u) << a.body;
    EXPECT_EQ(lines[0], "#!/usr/bin/env bash");
    EXPECT_EQ(lines[1], "# Generated by Zivudez. No credentials are embedded.");
    EXPECT_EQ(lines[2], "set -euo pipefail");
    // The queue name is built from the first 12 characters of the id, so it does not depend on
    // what the printer is called. The printer's name appears only as the quoted description after
    // -D.
    EXPECT_EQ(lines[7], "lpadmin -p 'Zivudez_" + direct_.id.substr(0, 12) + "' -D 'Direct' -v 'ipps://print.example/ipp/printers/" +
                            direct_.id + "' -P \"$ppd\" -o 'auth-info-required=" +
                            (with_sso ? "negotiate" : "username,password") + "' -E");
    EXPECT_EQ(lines[10], "");
    // The rest of the test needs no shellcheck: without it only this check
    // is left out, and under CI it fails.
    if (Have("shellcheck")) {
      process::Outcome check = RunTool({"shellcheck", "-s", "bash", "-"}, a.body);
      EXPECT_EQ(check.exit_code, 0) << check.captured_stdout << a.body;
    } else if (peers::InCI()) {
      ADD_FAILURE() << "shellcheck is not installed";
    }
    // What bash prints of the last two lines.
    process::Outcome tail = RunTool({"bash", "-c", lines[8] + "\n" + lines[9]});
    EXPECT_EQ(tail.captured_stdout,
              "Created queue: Zivudez_" + direct_.id.substr(0, 12) + "\n" +
                  (with_sso ? "CUPS must use the logged-in user's Kerberos credentials (klist); no password is embedded.\n"
                            : "Enter Zivudez credentials when CUPS requests them.\n"));
  }
}

// Names an administrator may give a printer, hostile to shells.
const std::vector<std::string> kHostileNames = {
    "O'Brien's printer",
    "'; rm -rf / #",
    "$(touch /tmp/zivudez-pwned)",
    "`touch /tmp/zivudez-pwned`",
    "line one\nline two\n",
    "\"double\" \\ back\\'slash",
    "x\u2019; Remove-Item -Recurse C:\\; \u2019",
    "\u2018\u201a\u201b'\u2019",
    "$env:USERNAME $(Get-Date) `n # not a comment",
    "Печать \u00b7 3 этаж",
    "",
};

// A round trip through a real shell: the quoted name must come back unchanged, with its newlines
// and even when empty. printf with '%s' adds nothing and interprets nothing, so any difference is
// due to shQuote. Without proper quoting, the names holding commands would run them here.
TEST(ShQuote, BashReadsBackEveryName) {
  for (const std::string& name : kHostileNames) {
    process::Outcome out = RunTool({"bash", "-c", "printf '%s' " + shQuote(name)});
    EXPECT_EQ(out.exit_code, 0) << name;
    EXPECT_EQ(out.captured_stdout, name) << shQuote(name);
  }
}

// PowerShell's reading of a line: verbatim strings open at any of the five
// single quotes and end at the next one not followed by another, a pair
// standing for its second character; double-quoted strings end at an
// undoubled double quote, a backtick escaping the next character; '#'
// outside strings begins a comment. Code outside strings comes back with
// each string as the placeholder "<S>".
struct PSLine {
  std::string code;
  std::vector<std::string> strings;
  std::string comment;
};

// Returns the quote's length in bytes, 1 for the ASCII apostrophe and 3 for the typographic ones,
// or 0 when there is none, so the result serves both as a test and as a step. An index equal to
// the size is allowed and gives 0.
size_t PSQuoteAt(std::string_view s, size_t i) {
  for (std::string_view q : {"'", "\u2018", "\u2019", "\u201a", "\u201b"}) {
    if (s.substr(i).starts_with(q)) return q.size();
  }
  return 0;
}

// Splits one line into code, string values and comment, so a test can see whether text meant as
// data has ended up as code. An unterminated string leaves a marker in code, which then matches no
// expected line.
PSLine TokenizePS(std::string_view s) {
  PSLine out;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = PSQuoteAt(s, i)) {
      i += n;
      std::string value;
      for (;;) {
        if (i >= s.size()) {
          out.code += "<UNTERMINATED>";
          return out;
        }
        if (size_t q = PSQuoteAt(s, i)) {
          // Two quotes in a row do not have to be the same character, and the second one is kept.
          // In 'O''Brien' the pair yields one apostrophe and the string goes on to Brien.
          if (size_t next = PSQuoteAt(s, i + q)) {
            value.append(s.substr(i + q, next));
            i += q + next;
            continue;
          }
          i += q;
          break;
        }
        value += s[i++];
      }
      out.strings.push_back(value);
      out.code += "<S>";
    } else if (s[i] == '"') {
      std::string value;
      for (++i;; ++i) {
        if (i >= s.size()) {
          out.code += "<UNTERMINATED>";
          return out;
        }
        // The character after the backtick is taken literally, so `n comes back as n and not as a
        // newline. This must be tested before the double quote, or an escaped quote would end the
        // string.
        if (s[i] == '`' && i + 1 < s.size()) {
          value += s[++i];
        } else if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') {
          value += s[++i];
        } else if (s[i] == '"') {
          ++i;
          break;
        } else {
          value += s[i];
        }
      }
      out.strings.push_back(value);
      out.code += "<S>";
    } else if (s[i] == '#') {
      // The rest of the line is kept as it stands; quotes inside a comment open no string.
      out.comment = std::string(s.substr(i));
      return out;
    } else {
      out.code += s[i++];
    }
  }
  return out;
}

// The quoting as first written: only the ASCII apostrophe doubled.
std::string AsciiOnlyQuote(std::string_view text) {
  // Kept for comparison with psQuote. For the name that begins with x and a right single quote,
  // that quote already closes the string, and Remove-Item after it becomes code.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

// The text after the name matters: it shows that the string ends exactly where the script meant it
// to. The count of names broken by AsciiOnlyQuote checks the tokenizer itself, since one that
// accepted every quoting would leave it at 0.
TEST(PsQuote, EveryNameStaysOneVerbatimString) {
  int broken_by_ascii_only = 0;
  for (const std::string& name : kHostileNames) {
    PSLine line = TokenizePS("$name = " + psQuote(name) + "; Add-Printer -Name $name");
    EXPECT_EQ(line.code, "$name = <S>; Add-Printer -Name $name") << name;
    ASSERT_EQ(line.strings.size(), 1u) << name;
    EXPECT_EQ(line.strings[0], name);
    EXPECT_EQ(line.comment, "");

    PSLine naive = TokenizePS("$name = " + AsciiOnlyQuote(name) + "; Add-Printer -Name $name");
    // Comparing the code alone would miss a case. In the name made only of quotes, the naive form
    // happens to pair them up and still ends in the right place, but the value comes back shorter.
    if (naive.code != line.code || naive.strings != line.strings) ++broken_by_ascii_only;
  }
  // The two names with typographic quotes break out of the naive form.
  EXPECT_EQ(broken_by_ascii_only, 2);
}

TEST_F(ClientSetup, WindowsScriptLines) {
  server_.PublicURL = "https://print.example";
  NoNegotiator sso;
  // Puts a typographic quote, an apostrophe, a command substitution, a backtick, a double quote
  // and a comment sign into one name.
  const std::string hostile = "x\u2019; Remove-Item -Recurse C:\\; \u2019 '$(x)` \"#";
  queue::Printer printer = Add(hostile, {"application/pdf"}, "");
  // A newly added printer is not open to alice_, so without this step the download would answer
  // 404.
  ASSERT_TRUE(store_->SetAccess(base::Background(), printer.id, true, {}, {}));
  for (bool with_sso : {false, true}) {
    server_.SSO = with_sso ? &sso : nullptr;
    Answer a = Script(printer, "windows.ps1", alice_);
    ASSERT_EQ(a.status, 200) << a.body;
    // Drops the three bytes of the byte order mark, which would otherwise count as code on the
    // first line.
    std::vector<std::string> lines = base::Split(a.body.substr(3), '\n');
    ASSERT_EQ(lines.size(), 10u) << a.body;
    std::vector<PSLine> read;
    for (const std::string& l : lines) read.push_back(TokenizePS(l));
    EXPECT_EQ(read[0].comment, "# Generated by Zivudez. No credentials are embedded.");
    EXPECT_EQ(read[1].code, "$ErrorActionPreference = <S>");
    EXPECT_EQ(read[1].strings, std::vector<std::string>{"Stop"});
    EXPECT_EQ(read[2].code,
              "$addPrinter = Get-Command Add-Printer -ErrorAction SilentlyContinue; if (-not $addPrinter -or -not "
              "$addPrinter.Parameters.ContainsKey(<S>)) { throw <S> }");
    EXPECT_EQ(read[2].strings, (std::vector<std::string>{"IppURL", "This Windows version does not support Add-Printer "
                                                                   "-IppURL. Use a supported Windows IPP client."}));
    // The line that assigns the printer's name. Code of exactly two assignments shows that nothing
    // in the name escaped from its string.
    EXPECT_EQ(read[3].code, "$name = <S>; $uri = <S>");
    EXPECT_EQ(read[3].strings,
              (std::vector<std::string>{"Zivudez_" + printer.id.substr(0, 12) + " \u00b7 " + hostile,
                                        "https://print.example/ipp/printers/" + printer.id}));
    // An existing printer of the same name stops the script; it is neither changed nor replaced.
    EXPECT_EQ(read[4].code, "if (Get-Printer -Name $name -ErrorAction SilentlyContinue) { throw <S> }");
    EXPECT_EQ(read[4].strings,
              std::vector<std::string>{"A printer with this name already exists. Verify its port before replacing it."});
    EXPECT_EQ(read[5].comment,
              "# Uses the Windows IPP class driver. Never disables TLS or changes driver security policy.");
    // Takes both values as variables, so the name needs quoting only once, in the assignment
    // above.
    EXPECT_EQ(read[6].code, "Add-Printer -Name $name -IppURL $uri");
    EXPECT_EQ(read[7].code, "Write-Host <S>");
    // Single sign-on changes only this message in the Windows script; the other lines are expected
    // to be the same in both rounds.
    EXPECT_EQ(read[7].strings,
              std::vector<std::string>{with_sso ? "Kerberos/Negotiate uses your current Windows domain session. Check "
                                                  "SPN, trusted server zone and klist; no separate print password is "
                                                  "required."
                                                : "Verify HTTP Basic support in this Windows version; otherwise use "
                                                  "browser printing."});
    EXPECT_EQ(read[8].code, "Write-Host <S>");
    EXPECT_EQ(read[8].strings, std::vector<std::string>{"Verify authentication and print a test PDF before deploying "
                                                        "this script through GPO."});
    EXPECT_EQ(lines[9], "");
  }
}

}  // namespace
}  // namespace zivudez::server
