// The SMB account service without a server: key file, account storage,
// delivery preconditions and the smbclient run as fake clients see it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/backend/smb_test_util.h"
#include "platform/net/dial.h"

namespace zivudez::backend {
namespace {

using namespace std::chrono_literals;
using testing::Codes;
using testing::ReadAll;
using testing::SMBFixture;
using testing::WriteFile;

// One text answers a wrong length, a wrong mode and a symbolic link alike, so the case name
// streamed below is what tells which refusal went wrong.
const char* const kKeyRefusal = "SMB key must be a private regular 32-byte file";

// A first start in an empty directory has to create the key itself. The later cases put a faulty
// key in place beforehand and expect the start to be refused. No store is needed for either, so
// null is passed.
TEST(SMBKey, CreatedPrivateAndRefusedWhenNot) {
  peers::TempDir dir;
  ASSERT_TRUE(NewSMB(dir.path(), nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("smb.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask drops the file type bits that st_mode also carries and leaves only the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  peers::TempDir bad;
  WriteFile(bad.File("short"), std::string(31, 'k'));
  WriteFile(bad.File("open"), std::string(32, 'k'), 0640);
  // Each case breaks one rule and keeps the others: 31 bytes with mode 0600, 32 bytes with mode
  // 0640, and a link whose target is the valid key created above. A refusal can therefore only
  // come from the rule under test.
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"31 bytes", [&](const std::string& p) { std::filesystem::copy_file(bad.File("short"), p); }},
      {"mode 0640", [&](const std::string& p) { WriteFile(p, std::string(32, 'k'), 0640); }},
      {"symbolic link", [&](const std::string& p) { std::filesystem::create_symlink(dir.File("smb.key"), p); }},
  };
  // Every case gets a fresh directory, because copy_file and create_symlink fail when the target
  // exists. The key must be there before NewSMB runs, or the service would create a good one.
  for (const auto& c : cases) {
    peers::TempDir data;
    c.make(data.File("smb.key"));
    auto service = NewSMB(data.path(), nullptr);
    ASSERT_FALSE(service) << c.name;
    EXPECT_EQ(service.error().message(), kKeyRefusal) << c.name;
  }
}

// The test is one sequence over a single stored account. Once c.password is cleared, each later
// Configure call depends on the secret stored by the first.
TEST(SMBAccount, EmptyPasswordKeepsSecretOnlyForSameDomainAndUser) {
  SMBFixture f;
  auto none = f.smb->Config(base::Background(), f.printer.id);
  // A printer that was never configured reads as a disabled, empty account and not as an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enabled);
  EXPECT_TRUE(none->username.empty() && none->domain.empty() && !none->password_set);

  // The initializers run enabled, domain, username, password, so the domain comes before the user.
  SMBConfig c{true, "CORP", "svc", "s3cret", false};
  auto stored = f.smb->Configure(base::Background(), f.printer.id, c);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->password.empty());
  EXPECT_TRUE(stored->password_set);

  // With both names unchanged, an empty password means "keep the stored one".
  c.password.clear();
  stored = f.smb->Configure(base::Background(), f.printer.id, c);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->password_set);

  // The unary plus turns each lambda into a plain function pointer; two lambdas have different
  // types and could not share the list. The change from "CORP" to "corp" shows that the domain is
  // compared with case. Each change is made on a copy, so the second case does not inherit the
  // first.
  for (auto change : {+[](SMBConfig& x) { x.username = "other"; }, +[](SMBConfig& x) { x.domain = "corp"; }}) {
    SMBConfig changed = c;
    change(changed);
    auto refused = f.smb->Configure(base::Background(), f.printer.id, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "SMB username and password are required");
  }
  // The two refused calls must have left the stored account as it was.
  auto kept = f.smb->Config(base::Background(), f.printer.id);
  EXPECT_EQ(kept->username, "svc");
  EXPECT_EQ(kept->domain, "CORP");
  EXPECT_TRUE(kept->password_set);

  // Disabling under the same names keeps the password; the stored value
  // holds it only sealed.
  c.enabled = false;
  ASSERT_TRUE(f.smb->Configure(base::Background(), f.printer.id, c));
  EXPECT_TRUE(f.smb->Config(base::Background(), f.printer.id)->password_set);
  // Reads the record beneath the service, under the key "smb:" plus the printer id, to see what
  // really lies in the store.
  base::Json raw;
  ASSERT_TRUE(f.store->Setting(base::Background(), "smb:" + f.printer.id, &raw));
  EXPECT_FALSE(raw["config"].contains("password"));
  EXPECT_TRUE(raw["secret"].is_string());
  // The search covers the whole encoded record, so the clear password would be found in whichever
  // field it had slipped into.
  EXPECT_EQ(base::EncodeJSON(raw).find("s3cret"), std::string::npos);

  // No password is ever given back, also not in JSON.
  EXPECT_FALSE(base::ToJson(*f.smb->Config(base::Background(), f.printer.id)).contains("password"));
}

// A disabled account needs neither user nor password, and nothing is sealed for it. Enabling it
// later with a user but no password must fail, since there is no secret to keep.
TEST(SMBAccount, DisabledWithoutCredentialsIsStored) {
  SMBFixture f;
  auto stored = f.smb->Configure(base::Background(), f.printer.id, SMBConfig{});
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->password_set);
  base::Json raw;
  ASSERT_TRUE(f.store->Setting(base::Background(), "smb:" + f.printer.id, &raw));
  EXPECT_TRUE(raw["secret"].is_null());
  auto enabled = f.smb->Configure(base::Background(), f.printer.id, SMBConfig{true, "", "svc", "", false});
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "SMB username and password are required");
}

TEST(SMBAccount, FieldRules) {
  SMBFixture f;
  // This text also answers a NUL byte and a password over 4096 bytes, not just the faults it
  // names.
  const std::string spaces = "SMB fields cannot contain newlines or leading/trailing whitespace";
  const std::string separate = "specify domain and username separately";
  // The NUL case passes its length of 3, because a plain literal would end at "p" and be accepted.
  // The bytes C2 A0 and E3 80 80 are the UTF-8 forms of U+00A0 and U+3000, so trimming has to know
  // Unicode spaces and not only ASCII ones. An "@" in the user name and a space inside the
  // password are allowed.
  const struct {
    SMBConfig config;
    std::string want;  // "" accepted
  } cases[] = {
      {{true, "", "CORP\\svc", "pw", false}, separate},
      {{true, "corp/x", "svc", "pw", false}, separate},
      {{true, "", "svc%x", "pw", false}, separate},
      {{true, "", "svc@corp.example", "pw", false}, ""},
      {{true, "", "svc", "pw ", false}, spaces},
      {{true, "co\nrp", "svc", "pw", false}, spaces},
      {{true, "", "svc", std::string("p\0w", 3), false}, spaces},
      {{true, "", "\xC2\xA0svc", "pw", false}, spaces},
      {{true, "", "svc\xE3\x80\x80", "pw", false}, spaces},
      {{true, "", "svc", std::string(4097, 'p'), false}, spaces},
      {{true, "", "svc", std::string(4096, 'p'), false}, ""},
      {{true, "", "svc", "p w", false}, ""},
  };
  // All cases write to the same printer, and accepted ones stay stored. Each brings its own
  // password, so none depends on the secret left by an earlier one.
  for (const auto& c : cases) {
    auto got = f.smb->Configure(base::Background(), f.printer.id, c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.config.username << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.config.username << "/" << c.config.domain;
      EXPECT_EQ(got.error().message(), c.want) << c.config.username << "/" << c.config.domain;
    }
  }
}

// A fake client that writes its arguments, environment and working
// directory's files to `log`, answers `quit` with 0 and runs `print` as told.
std::string RecordingClient(const std::string& log, const std::string& on_print) {
  // printf repeats its format for each argument, so an option with spaces in it still takes one
  // line. Output is appended, so the log holds the runs in their order. `cat auth` uses a relative
  // name and works only because the client is started inside the private directory.
  return "{ printf '%s\\n' \"$@\"; echo ENV; env | sort; echo CWD=$(pwd); ls; cat auth; } >> " + log +
         "\ncase \"$*\" in *'print document.prn') cat document.prn >> " + log + ".doc; " + on_print +
         " ;; esac\nexit 0";
}

TEST(SMBDeliver, RunsTheClientWithFixedArgumentsAndEnvironment) {
  peers::TempDir logs;
  SMBFixture f;
  f.FakeClient(RecordingClient(logs.File("run"), "echo 'putting file document.prn'"));
  f.UseFakes();
  // The space in the password shows that it reaches the credential file unquoted and whole.
  f.Account("svc", "pa ss");
  WriteFile(logs.File("doc"), "document bytes\x01\x02");

  queue::DeliveryResult r = f.smb->Deliver(base::Background(), logs.File("doc"), f.printer, f.job);
  EXPECT_EQ(r.state, "submitted") << r.detail;
  EXPECT_EQ(r.detail, "SMB server acknowledged transfer; remote processing and physical printing are not confirmed");
  EXPECT_TRUE(r.remote_id.empty());
  EXPECT_TRUE(f.HasEvent("SMB delivery starting; encrypted SMB3; remote service account; physical printing unconfirmed"));
  // The script copied document.prn from its own working directory, so this compares what the
  // client could read with the source, control bytes included.
  EXPECT_EQ(ReadAll(logs.File("run.doc")), "document bytes\x01\x02");

  const std::string log = ReadAll(logs.File("run"));
  const std::string args =
      "//127.0.0.1/print1\n-A\nauth\n--use-kerberos=off\n--client-protection=encrypt\n"
      "--option=client min protocol=SMB3_00\n--option=client max protocol=SMB3\n"
      "--option=client ntlmv2 auth=yes\n-t\n20\n-c\n";
  // rfind with position 0 is a prefix test. The `quit` run must come first, as it tries the
  // connection before any document is sent, and the ENV marker right after it rules out further
  // arguments.
  EXPECT_EQ(log.rfind(args + "quit\nENV\n", 0), 0u) << log;
  EXPECT_NE(log.find(args + "print document.prn\nENV\n"), std::string::npos) << log;
  // The domain line is written even when the domain is empty, which leaves a space after the
  // equals sign.
  EXPECT_NE(log.find("username = svc\ndomain = \npassword = pa ss\n"), std::string::npos);
  // The environment is exactly the four entries (plus what sh itself sets).
  size_t env = log.find("ENV\n") + 4;
  // Cuts out the environment of the first run, from behind its ENV marker up to its CWD line.
  std::string env_block = log.substr(env, log.find("CWD=", env) - env);
  for (const char* want : {"HOME=", "LANG=C\n", "LC_ALL=C\n", "TMPDIR="})
    EXPECT_NE(env_block.find(want), std::string::npos) << want;
  EXPECT_EQ(env_block.find("PATH=/"), std::string::npos) << env_block;
  // The private directory is gone, the clear password with it.
  size_t pwd = log.find("CWD=") + 4;
  // The path ends at the line break and belongs to the `quit` run, the first in the log.
  std::string dir = log.substr(pwd, log.find('\n', pwd) - pwd);
  EXPECT_NE(dir.find("/zivudez-smb-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(r.detail.find("pa ss"), std::string::npos);
}

// A daemon killed during a delivery or a check leaves its private directory,
// the clear-text credential file in it; the next start removes it, and only
// what a daemon of the same data directory left.
TEST(SMBLeftovers, TheNextStartSweepsOnlyItsOwn) {
  // TMPDIR decides where the service makes its private directories. Pointing it at a directory of
  // the test keeps the sweep away from the real one and lets two services share it.
  peers::TempDir tmp, logs, outside;
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tmp ? old_tmp : "";
  ASSERT_EQ(::setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  // A destructor also runs when an ASSERT leaves the test early, so the changed TMPDIR does not
  // reach later tests. `had` tells an unset variable from an empty one.
  struct Restore {
    std::string saved;
    bool had;
    ~Restore() { had ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{saved, old_tmp != nullptr};

  // The directory a delivery of `f` works in, as its smbclient saw it; put
  // back afterwards as a kill would have left it.
  auto left_by = [&](SMBFixture& f, const std::string& log) {
    // The single ">" overwrites the file on each run, so it ends up with one path, that of the
    // last run.
    f.FakeClient("pwd > " + log + "; echo 'putting file document.prn'");
    f.UseFakes();
    f.Account("svc", "secret");
    queue::DeliveryResult r = f.smb->Deliver(base::Background(), f.store->Document(f.job.id), f.printer, f.job);
    EXPECT_EQ(r.state, "submitted") << r.detail;
    std::string dir = ReadAll(log);
    // pwd ends its output with a line break, which would otherwise become part of the directory
    // name.
    if (!dir.empty() && dir.back() == '\n') dir.pop_back();
    EXPECT_EQ(dir.rfind(tmp.path() + "/zivudez-smb-", 0), 0u) << dir;
    EXPECT_FALSE(std::filesystem::exists(dir));
    std::filesystem::create_directory(dir);
    WriteFile(dir + "/auth", "username = svc\npassword = secret\n");
    return dir;
  };
  // Two fixtures have two data directories and so act as two daemons sharing one temporary
  // directory.
  SMBFixture mine, theirs;
  const std::string own = left_by(mine, logs.File("mine"));
  const std::string foreign = left_by(theirs, logs.File("theirs"));
  ASSERT_NE(own, foreign);
  // The check's directory of the same daemon: "check-" before the same tag.
  std::string own_check = own;
  // 12 is the length of "zivudez-smb-", so "zivudez-smb-X" becomes "zivudez-smb-check-X".
  own_check.insert(own_check.find("zivudez-smb-") + 12, "check-");
  std::filesystem::create_directory(own_check);
  WriteFile(own_check + "/auth", "password = secret\n");
  // A link named like ours is removed, never followed.
  const std::string link = own.substr(0, own.size() - 6) + "link00";
  // The link's name is that of `own` with the last six characters replaced, so what precedes them
  // still matches. If the sweep deleted through the link, the file "keep" would be lost.
  std::filesystem::create_directory_symlink(outside.path(), link);
  WriteFile(outside.File("keep"), "outside");
  // This shares the prefix but not the tag, so the prefix alone must not be enough for removal.
  const std::string unrelated = tmp.path() + "/zivudez-smb-notes";
  std::filesystem::create_directory(unrelated);

  // A second service on the data directory of `mine` plays the next start; the sweep is done by
  // the time NewSMB returns.
  ASSERT_TRUE(NewSMB(mine.data.path(), mine.store.get()));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(own_check));
  // symlink_status looks at the link itself. A plain exists would follow it and report false for a
  // link left dangling.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(std::filesystem::exists(outside.File("keep")));
  EXPECT_TRUE(std::filesystem::exists(foreign + "/auth"));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST(SMBDeliver, Outcomes) {
  // The fake client is run for `quit` and then for `print`, and the `case` patterns limit a fault
  // to the second run. Trouble before the print run gives "failed"; after it has begun the result
  // is "unknown", because the document may have arrived. Output is matched with case: "Error"
  // fails even with status 0, while "error? FAILED" passes.
  const struct {
    const char* name;
    const char* client;  // fake smbclient body; "" for none installed
    bool account = true;
    const char* state;
    const char* detail;
    // Whether the starting event must be on the job: absent for "failed", present for "unknown"
    // and "submitted".
    bool event;
  } cases[] = {
      {"no smbclient", "", true, "failed", "smbclient is not installed on the Zivudez server", false},
      {"no account", "exit 0", false, "failed", "SMB credentials are not configured or delivery is disabled", false},
      {"quit fails", "echo 'session setup failed: NT_STATUS_LOGON_FAILURE'; exit 1", true, "failed",
       "SMB connection/authentication failed; require SMB3 encryption and verify credentials", false},
      {"quit prints Error", "echo 'Error connecting'; exit 0", true, "failed",
       "SMB connection/authentication failed; require SMB3 encryption and verify credentials", false},
      {"print denied with status 0",
       "case \"$*\" in *'print document.prn') echo 'NT_STATUS_ACCESS_DENIED opening remote file document.prn';; esac; exit 0", true,
       "unknown", "SMB delivery result is uncertain; check the remote queue before resubmitting", true},
      {"print hangs", "case \"$*\" in *'print document.prn') exec sleep 600;; esac; exit 0", true, "unknown",
       "SMB delivery result is uncertain; check the remote queue before resubmitting", true},
      {"lower-case words pass", "echo 'error? FAILED'; exit 0", true, "submitted",
       "SMB server acknowledged transfer; remote processing and physical printing are not confirmed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::TempDir bin;
    SMBOptions options;
    options.search_path = bin.path();
    // Ends the hanging print after 1.5 s. That script uses exec, so the sleep is the client
    // process itself and not a child that could outlive it.
    options.delivery_timeout = 1500ms;
    SMBFixture f(options);
    // Written into the local `bin`, which these options search, and not through FakeClient, which
    // writes to the fixture's own directory.
    if (*c.client) WriteFile(bin.File("smbclient"), std::string("#!/bin/sh\n") + c.client + "\n", 0755);
    if (c.account) f.Account("svc", "pw");
    WriteFile(f.data.File("doc"), "doc");
    auto start = base::Clock::now();
    queue::DeliveryResult r = f.smb->Deliver(base::Background(), f.data.File("doc"), f.printer, f.job);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(f.HasEvent("SMB delivery starting; encrypted SMB3; remote service account; physical printing unconfirmed"),
              c.event);
    // The bound is loose enough for a slow machine and still far below the 600 s of the sleep.
    EXPECT_LT(base::Clock::now() - start, 60s);  // the hanging client sleeps 600 s
  }
}

TEST(SMBDeliver, SecretIsBoundToItsPrinterAndKey) {
  SMBFixture f;
  f.FakeClient("exit 0");
  f.UseFakes();
  f.Account("svc", "pw");
  WriteFile(f.data.File("doc"), "doc");

  // The copy keeps the URI and changes only the id, so the id alone makes the copied record
  // unreadable.
  queue::Printer other = f.printer;
  other.id = "another-printer";
  base::Json stored;
  ASSERT_TRUE(f.store->Setting(base::Background(), "smb:" + f.printer.id, &stored));
  ASSERT_TRUE(f.store->SetSetting(base::Background(), "smb:" + other.id, stored));
  EXPECT_EQ(f.smb->Deliver(base::Background(), f.data.File("doc"), other, f.job).detail,
            "cannot decrypt SMB credential");

  // Valid base64, but only five bytes once decoded, which gets a different answer from a sealed
  // value that fails to decrypt.
  stored["secret"] = "c2hvcnQ=";  // "short"
  ASSERT_TRUE(f.store->SetSetting(base::Background(), "smb:" + other.id, stored));
  EXPECT_EQ(f.smb->Deliver(base::Background(), f.data.File("doc"), other, f.job).detail, "invalid SMB credential");

  // A space and "!" are outside the base64 alphabet, so this fails while the record is being read.
  stored["secret"] = "not base64!";
  ASSERT_TRUE(f.store->SetSetting(base::Background(), "smb:" + other.id, stored));
  EXPECT_EQ(f.smb->Deliver(base::Background(), f.data.File("doc"), other, f.job).detail,
            "cannot read SMB configuration");

  // The id still leads to a working account, so these refusals come from the URI alone.
  queue::Printer socket = f.printer;
  socket.uri = "socket://10.0.0.5:9100";
  EXPECT_EQ(f.smb->Deliver(base::Background(), f.data.File("doc"), socket, f.job).detail, "invalid SMB scheme");
  socket.uri = "smb://srv:445/q";
  EXPECT_EQ(f.smb->Deliver(base::Background(), f.data.File("doc"), socket, f.job).detail,
            "invalid SMB printer configuration");
  EXPECT_EQ(f.smb->Deliver(base::Background(), f.data.File("missing"), f.printer, f.job).detail,
            "cannot open prepared document");
}

// Each call gets one step further than the one before, and the report ends at the step that stops
// it.
TEST(SMBDiagnose, StepsBeforeTheNetwork) {
  peers::TempDir empty_bin;
  SMBOptions options;
  options.search_path = empty_bin.path();
  SMBFixture f(options);
  queue::Printer socket = f.printer;
  socket.uri = "socket://10.0.0.5:9100";
  diagnostics::Report r = f.smb->Diagnose(base::Background(), socket);
  // The client is missing here too, yet only the URI is reported, so the URI is checked first.
  EXPECT_EQ(Codes(r), std::vector<std::string>{"smb_uri"});
  EXPECT_EQ(r.status, "error");

  r = f.smb->Diagnose(base::Background(), f.printer);
  EXPECT_EQ(Codes(r), std::vector<std::string>{"smb_client_missing"});
  EXPECT_EQ(r.status, "error");

  // The service is not rebuilt, so a client installed while it runs has to be found by the next
  // check.
  testing::WriteFile(empty_bin.File("smbclient"), "#!/bin/sh\nexit 0\n", 0755);
  r = f.smb->Diagnose(base::Background(), f.printer);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"smb_client", "smb_unconfigured"}));
  // A missing account is only a warning, unlike a bad URI or a missing client.
  EXPECT_EQ(r.status, "warning");

  // A host name that does not resolve, through an injected resolver.
  auto resolver = std::make_shared<net::StaticResolver>();
  options.resolver = resolver;
  // `f` received a copy of the options, so the resolver needs a second fixture; the search path
  // with the fake client carries over.
  SMBFixture g(options, "smb://printsrv.example/q");
  g.Account("svc", "pw");
  r = g.smb->Diagnose(base::Background(), g.printer);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"smb_client", "smb_connect_dns"}));
  // Russian for "The server name does not resolve through DNS."
  EXPECT_EQ(r.steps[1].message, "Имя сервера не разрешается через DNS.");
}

}  // namespace
}  // namespace zivudez::backend
