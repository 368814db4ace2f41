// The scan store on each back end: one suite, instantiated for the back ends
// this binary was built for (SCANNING_TEST_BACKENDS).
#include "internal/scanning/scanning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/queue/store_test_util.h"
#include "platform/base/ids.h"
#ifdef SCANNING_TEST_POSTGRES
#include "tests/peers/postgres.h"
#endif
#include "tests/support/skip.h"

namespace zivudez::scanning {
namespace {

using queue::testing::PatternReader;
using queue::testing::SpoolNames;
using queue::testing::TempDir;

const base::Context kCtx = base::Background();

// The samples carry just what detect reads at the start and completeDocument at the end; the bytes
// between are filler.
const std::string kPDF = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif body" + std::string("\xFF\xD9", 2);
const std::string kPNGHead = std::string("\x89PNG\r\n\x1a\n", 8);
// The explicit length is needed because the chunk starts with four zero bytes, which would end a C
// string at once. The type IEND then lies eight bytes before the end, where completeDocument looks
// for it.
const std::string kPNG = kPNGHead + std::string("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);

// Returns the permission bits together with setuid, setgid and sticky, so an unexpected special
// bit fails a comparison too. A missing file gives -1, which equals no mode.
int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Success gives an empty string, so a table of cases can state acceptance and the expected refusal
// text in a single column.
template <class T>
std::string Message(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// Each test gets its own temporary directory and store. dsn_ stays empty for SQLite, and the
// helpers use that to tell the back ends apart.
class ScanStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Neither data nor scans exists yet, so opening the store must create both levels.
    dir_ = tmp_.path() + "/data/scans";
    if (GetParam() == "postgres") {
#ifdef SCANNING_TEST_POSTGRES
      ZIVUDEZ_REQUIRE_POSTGRES(pg_);
      // A new database for every test keeps rows and triggers of one test out of the next.
      dsn_ = pg_->LocalDSN(pg_->NewDatabase());
#else
      ZV_CANNOT_RUN("built without PostgreSQL");
#endif
    }
    Open();
  }
  void TearDown() override {
    // The pointer is null when the test has dropped the store itself or when opening it failed.
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }
  // A failed ASSERT leaves only this helper, not the test that called it; store_ then keeps its
  // earlier value.
  void Open() {
    auto store = OpenDatabase(dir_, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *std::move(store);
  }
  void Reopen() {
    ASSERT_TRUE(store_->Close());
    store_.reset();
    Open();
  }
  void Exec(const std::string& sql, const database::Args& args = {}) {
    auto res = store_->db().Exec(sql, args);
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  }
  // A statement through the back end's own command-line client, as an
  // operator would run it on a stopped daemon's database.
  void Client(const std::string& sql) {
    // ON_ERROR_STOP makes psql exit with a non-zero status when a statement fails, which the check
    // below relies on. The search path is set first because the tables live in their own schema.
    const int status =
        dsn_.empty() ? queue::testing::RunProgram({"sqlite3", dir_ + "/scans.db", sql})
                     : queue::testing::RunProgram({"psql", "-q", "-v", "ON_ERROR_STOP=1", dsn_, "-c",
                                                   "SET search_path TO zivudez_scans; " + sql});
    ASSERT_EQ(status, 0) << sql;
  }
  // ASSERT needs a function that returns void, so a failure is recorded with EXPECT and an empty
  // Scanner is returned.
  Scanner Receiver(const std::string& name = "МФУ") {
    auto s = store_->AddReceiver(kCtx, name);
    EXPECT_TRUE(s) << Message(s);
    return s ? *s : Scanner{};
  }
  // A scan row written directly, with or without its owner row.
  void PutScan(const std::string& id, const std::string& scanner, const std::string& state,
               const std::string& created, const char* owner) {
    // Writes only database rows and no document. A null owner leaves out the owner row, which is
    // how the local-admin fallback gets exercised.
    Exec("INSERT INTO scans VALUES(?,?,'t','browser',?,'','application/pdf',1,?)", {id, scanner, state, created});
    if (owner) Exec("INSERT INTO scan_owners VALUES(?,?)", {id, owner});
  }
  // Keeps the order of the list, so callers can compare sorting as well as content.
  std::vector<std::string> Ids(const base::Result<std::vector<Job>>& jobs) {
    EXPECT_TRUE(jobs) << Message(jobs);
    std::vector<std::string> out;
    if (jobs)
      for (const auto& j : *jobs) out.push_back(j.id);
    return out;
  }
  base::Result<Job> Receive(const std::string& scanner, const std::string& body, const CommitHook& hook = nullptr,
                            const std::string& owner = "ivan@corp.example") {
    return store_->ReceiveFor(kCtx, scanner, "scan.pdf", owner, queue::StringReader(body), hook);
  }
  // Names in the scan directory other than scans.db and its journal.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test, so it also drops the journal files that SQLite names
    // after scans.db.
    for (auto& n : SpoolNames(dir_))
      if (n.rfind("scans.db", 0) != 0) out.push_back(n);
    return out;
  }

  TempDir tmp_;
  std::string dir_;
  std::string dsn_;
  std::unique_ptr<Service> store_;
#ifdef SCANNING_TEST_POSTGRES
  peers::Postgres* pg_ = nullptr;
#endif
};

TEST_P(ScanStoreTest, ReopenRepairsInterruptedScansAndDeliveries) {
  EXPECT_EQ(Mode(dir_), 0700);
  Scanner s = Receiver();
  // The rows below must be written while no service is open, since the repair under test runs only
  // inside OpenDatabase.
  ASSERT_TRUE(store_->Close());
  store_.reset();
  // The two repairs get one row each: a1 is a scan caught in progress, a2 a finished scan whose
  // mail was being sent.
  Client("INSERT INTO scans VALUES('a1','" + s.id +
         "','t','browser','processing','','application/pdf',1,'2026-01-01T00:00:00Z');"
         "INSERT INTO scans VALUES('a2','" + s.id +
         "','t','device','completed','','application/pdf',1,'2026-01-01T00:00:01Z');"
         "INSERT INTO scan_delivery VALUES('a2','sending','ivan@corp.example','','2026-01-01T00:00:02Z')");
  Open();
  auto a1 = store_->Job(kCtx, "a1");
  ASSERT_TRUE(a1) << Message(a1);
  EXPECT_EQ(a1->state, "failed");
  EXPECT_EQ(a1->detail, "server stopped during scan; check device before restarting");
  auto d = store_->MailStatus(kCtx, "a2");
  ASSERT_TRUE(d) << Message(d);
  EXPECT_EQ(d->state, "unknown");
  EXPECT_EQ(d->detail, "server stopped during SMTP delivery; verify recipient before retrying");
  // The repair changes state and detail but not updated_at, so the time of the interrupted attempt
  // survives.
  std::string updated;
  ASSERT_TRUE(store_->db().QueryRowContext(kCtx, "SELECT updated_at FROM scan_delivery WHERE id='a2'").Scan(&updated));
  EXPECT_EQ(updated, "2026-01-01T00:00:02Z");
}

TEST_P(ScanStoreTest, AddRefusesBadNamesAndAddresses) {
  const std::string kName = "укажите название сканера";
  const std::string kAddress = "нужен HTTP(S)-адрес eSCL без пароля и параметров";
  const std::string kSuffix = "адрес должен оканчиваться на /eSCL";
  struct Case {
    std::string name, uri, want;
  };
  // Add checks the name first, then the address, then the ending, and each case fails at exactly
  // one of these. The last three are accepted: a name of exactly 128 bytes, a scheme in capitals,
  // and a port with a longer path.
  const std::vector<Case> cases = {
      {"", "http://10.0.0.5/eSCL", kName},
      {"   ", "http://10.0.0.5/eSCL", kName},
      {std::string(129, 'n'), "http://10.0.0.5/eSCL", kName},
      {"s", "http://u:p@10.0.0.5/eSCL", kAddress},
      {"s", "http://10.0.0.5/eSCL?x=1", kAddress},
      {"s", "http://10.0.0.5/eSCL?", kAddress},
      {"s", "http://10.0.0.5/eSCL#", kAddress},
      {"s", "http://10.0.0.5/eSCL#top", kAddress},
      {"s", "ftp://10.0.0.5/eSCL", kAddress},
      {"s", "http:///eSCL", kAddress},
      {"s", "not a url", kAddress},
      {"s", "http://10.0.0.5/eSCL/x", kSuffix},
      {"s", "http://10.0.0.5/escl", kSuffix},
      {"s", "http://10.0.0.5/", kSuffix},
      {"s", "http://10.0.0.5", kSuffix},
      {std::string(128, 'n'), "http://10.0.0.5/eSCL", ""},
      {"s", "HTTP://10.0.0.5/eSCL", ""},
      {"s", "https://scanner.corp.example:8443/base/eSCL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10) + " " + c.uri);
    EXPECT_EQ(Message(store_->Add(kCtx, c.name, c.uri)), c.want);
  }
  // "/eSCL/" is refused by the path rule, not stored as "/eSCL".
  EXPECT_EQ(Message(store_->Add(kCtx, "s", "http://10.0.0.5/eSCL/")), kSuffix);
  auto listed = store_->List(kCtx);
  ASSERT_TRUE(listed);
  // Three accepted cases give three rows, so no refused address was stored.
  EXPECT_EQ(listed->size(), 3u);
}

TEST_P(ScanStoreTest, DeviceTokenIsShownOnceAndMatchesOnlyItsScanner) {
  // Both scanners have the same name and address on purpose: neither has to be unique, and id and
  // token must still differ. The leading blanks show that names are stored untrimmed.
  auto a = store_->Add(kCtx, "  Lobby", "http://10.0.0.5/eSCL");
  auto b = store_->Add(kCtx, "  Lobby", "http://10.0.0.5/eSCL");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "  Lobby");
  EXPECT_EQ(a->device_token.size(), 64u);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->device_token, b->device_token);
  Scanner r = Receiver();

  auto got = store_->Get(kCtx, a->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_token, "");
  EXPECT_EQ(got->name, "  Lobby");
  // An empty device_token is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(base::ToJson(*got).dump().find("device_token"), std::string::npos);
  std::string hash;
  ASSERT_TRUE(store_->db().QueryRowContext(kCtx, "SELECT token_hash FROM scanners WHERE id=?", {a->id}).Scan(&hash));
  EXPECT_EQ(hash, base::SHA256Hex(a->device_token));
  EXPECT_TRUE(Is(store_->Get(kCtx, "nope").error(), queue::ErrNotFound));

  EXPECT_TRUE(store_->Authenticate(kCtx, a->id, a->device_token));
  // Authenticate hashes the token byte for byte, so a change of letter case alone must fail.
  std::string upper = a->device_token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store_->Authenticate(kCtx, a->id, upper));
  EXPECT_FALSE(store_->Authenticate(kCtx, b->id, a->device_token));
  // A receive-only device has no token hash, so no token is accepted for it, the empty one
  // included.
  EXPECT_FALSE(store_->Authenticate(kCtx, r.id, ""));
  EXPECT_FALSE(store_->Authenticate(kCtx, r.id, base::SHA256Hex("")));
  EXPECT_FALSE(store_->Authenticate(kCtx, "nope", a->device_token));
  EXPECT_EQ(Message(store_->AddReceiver(kCtx, " ")), "укажите название МФУ");
}

TEST_P(ScanStoreTest, OwnersUndeliveredAndDeliveryRows) {
  Scanner s = Receiver();
  // The insertion order differs from the time order, and j4, j5 and j6 share one time, so sorting
  // has to come from the queries.
  PutScan("j1", s.id, "completed", "2026-01-01T00:00:01Z", "ivan@corp.example");
  PutScan("j2", s.id, "completed", "2026-01-01T00:00:02Z", "Ivan@corp.example");
  PutScan("j3", s.id, "completed", "2026-01-01T00:00:03Z", nullptr);
  PutScan("j4", s.id, "failed", "2026-01-01T00:00:00Z", "ivan@corp.example");
  PutScan("j5", s.id, "completed", "2026-01-01T00:00:00Z", "ivan@corp.example");
  PutScan("j6", s.id, "completed", "2026-01-01T00:00:00Z", "ivan@corp.example");

  // Ivan's own scans are j1, j4, j5 and j6. Three of them tie on time, so only the first place,
  // j1, is certain.
  auto mine = Ids(store_->JobsFor(kCtx, "ivan@corp.example", false));
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0], "j1");
  EXPECT_EQ(Ids(store_->JobsFor(kCtx, "local-admin", false)), std::vector<std::string>{"j3"});
  // Owners are compared byte for byte: a capital letter makes another owner, and j2 does not show
  // up among the scans above.
  EXPECT_EQ(Ids(store_->JobsFor(kCtx, "Ivan@corp.example", false)), std::vector<std::string>{"j2"});
  // With the last argument true the owner is ignored, so even an unknown name sees all six scans.
  EXPECT_EQ(Ids(store_->JobsFor(kCtx, "nobody", true)).size(), 6u);
  EXPECT_EQ(Ids(store_->Jobs(kCtx)).front(), "j3");
  auto j3 = store_->Job(kCtx, "j3");
  ASSERT_TRUE(j3);
  EXPECT_EQ(j3->owner, "local-admin");
  EXPECT_TRUE(Is(store_->Job(kCtx, "none").error(), queue::ErrNotFound));

  // No row: an empty delivery, no error.
  auto none = store_->MailStatus(kCtx, "j1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, "");
  ASSERT_TRUE(store_->SaveMail(kCtx, "j5", "sending", "a@corp.example", ""));
  // The second save for j5 must replace the first, target included, and not add a row.
  ASSERT_TRUE(store_->SaveMail(kCtx, "j5", "sent", "b@corp.example", "250 ok"));
  ASSERT_TRUE(store_->SaveMail(kCtx, "j6", "skipped", "", "no rule"));
  auto d = store_->MailStatus(kCtx, "j5");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, "sent");
  EXPECT_EQ(d->target, "b@corp.example");
  EXPECT_EQ(d->detail, "250 ok");
  // Oldest first; no failed scan and nothing with a delivery row.
  EXPECT_EQ(Ids(store_->Undelivered(kCtx)), (std::vector<std::string>{"j1", "j2", "j3"}));
}

TEST_P(ScanStoreTest, ReceiveStoresACompletedDeviceScan) {
  Scanner s = Receiver();
  // The owner is passed as empty, which overrides the helper's default and must be stored as
  // local-admin.
  auto job = Receive(s.id, kPDF, nullptr, "");
  ASSERT_TRUE(job) << Message(job);
  EXPECT_EQ(job->source, "device");
  EXPECT_EQ(job->state, "completed");
  EXPECT_EQ(job->format, "application/pdf");
  EXPECT_EQ(job->size, static_cast<int64_t>(kPDF.size()));
  EXPECT_EQ(Mode(store_->Path(job->id)), 0600);
  auto stored = store_->Job(kCtx, job->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->owner, "local-admin");
  EXPECT_EQ(stored->created_at, job->created_at);
  EXPECT_EQ(Files(), std::vector<std::string>{job->id + ".data"});

  EXPECT_TRUE(Is(Receive("nope", kPDF).error(), queue::ErrNotFound));
  EXPECT_EQ(Message(Receive(s.id, "plain text\n")), "supported scan files: PDF, JPEG, PNG");
  // With a hook the type is still detected before completeness is checked, so the message stays
  // the same.
  EXPECT_EQ(Message(Receive(s.id, "plain text\n", [](const base::Context&) { return base::Ok(); })),
            "supported scan files: PDF, JPEG, PNG");
  // Four bytes are one short of the %PDF- signature; the next case stops one byte short of the PNG
  // one.
  EXPECT_EQ(Message(Receive(s.id, "%PDF")), "supported scan files: PDF, JPEG, PNG");
  EXPECT_EQ(Message(Receive(s.id, kPNGHead.substr(0, 7))), "supported scan files: PDF, JPEG, PNG");
  // Still only the first document: each refused body was spooled and then removed.
  EXPECT_EQ(Files().size(), 1u);
}

TEST_P(ScanStoreTest, ReceiveRefusesABadTitleBeforeReading) {
  Scanner s = Receiver();
  bool read = false;
  // Returns zero bytes, which ends the body, and records that it was called at all.
  queue::Reader reader = [&read](void*, size_t) -> base::Result<size_t> {
    read = true;
    return size_t{0};
  };
  // The limit is 255 bytes, so 256 is the first refused length. The last title needs its explicit
  // length, or it would end at the NUL and pass as "a".
  for (const std::string& title : {std::string(256, 't'), std::string("a\nb"), std::string("a\rb"),
                                   std::string("a\0b", 3)}) {
    EXPECT_EQ(Message(store_->ReceiveFor(kCtx, s.id, title, "", reader)), "invalid file name");
  }
  EXPECT_FALSE(read);
  EXPECT_TRUE(store_->ReceiveFor(kCtx, s.id, std::string(255, 't'), "", queue::StringReader(kPDF)));
  EXPECT_TRUE(store_->ReceiveFor(kCtx, s.id, "", "", queue::StringReader(kPDF)));
}

TEST_P(ScanStoreTest, ReceiveStopsOneByteOverTheLimit) {
  Scanner s = Receiver();
  // Written out and not taken from kMaxScanBytes, so a change of that constant fails here.
  const int64_t limit = 104857600;
  // Builds a body of exactly n bytes: the small PDF first, so that the type is recognised, then
  // pattern bytes for the rest. Nothing that large is held in memory as one string.
  auto pdf_of = [](int64_t n) {
    queue::Reader head = queue::StringReader(kPDF);
    auto rest = PatternReader(n - static_cast<int64_t>(kPDF.size()));
    // Shared, because the reader outlives this function and may be copied; every copy must see
    // that the head is used up.
    auto done = std::make_shared<bool>(false);
    return queue::Reader([head, rest, done](void* buf, size_t want) -> base::Result<size_t> {
      if (!*done) {
        auto got = head(buf, want);
        // Data and errors from the head are passed on; only its zero-byte answer switches to the
        // filler.
        if (!got || *got > 0) return got;
        *done = true;
      }
      return rest(buf, want);
    });
  };
  auto fits = store_->ReceiveFor(kCtx, s.id, "big.pdf", "", pdf_of(limit));
  ASSERT_TRUE(fits) << Message(fits);
  EXPECT_EQ(fits->size, limit);
  auto over = store_->ReceiveFor(kCtx, s.id, "big.pdf", "", pdf_of(limit + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), queue::ErrTooLarge));
  // The body that was too long leaves no partial file beside the accepted one.
  EXPECT_EQ(Files(), std::vector<std::string>{fits->id + ".data"});
}

TEST_P(ScanStoreTest, CompletenessIsCheckedOnlyWithAHook) {
  Scanner s = Receiver();
  struct Case {
    std::string name, body;
    bool complete;
  };
  // The 1100 filler bytes push the early %%EOF out of the 1024-byte tail, so completeDocument
  // reads nothing but x.
  std::string no_eof = "%PDF-1.4\n%%EOF\n" + std::string(1100, 'x');
  const std::vector<Case> cases = {
      {"pdf", kPDF, true},
      {"pdf crlf", "%PDF-1.4\nbody\n%%EOF\r\n", true},
      {"pdf eof only early", no_eof, false},
      {"pdf no eof", "%PDF-1.4\nbody\n", false},
      {"jpeg", kJPEG, true},
      {"jpeg trailing byte", kJPEG + std::string(1, '\0'), false},
      {"png", kPNG, true},
      {"png after iend", kPNG + "x", false},
  };
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int hooked = 0;
    auto with = Receive(s.id, c.body, [&hooked](const base::Context&) {
      ++hooked;
      return base::Ok();
    });
    EXPECT_EQ(Message(with), c.complete ? "" : "incomplete scan document");
    // An incomplete document must be refused before the hook, which therefore runs once or not at
    // all.
    EXPECT_EQ(hooked, c.complete ? 1 : 0);
    auto without = Receive(s.id, c.body);
    EXPECT_TRUE(without) << Message(without);
    // A complete body is stored with and without the hook, an incomplete one only without. Four of
    // each kind give 4*2 + 4*1 = 12 documents.
    stored += (c.complete ? 2 : 1);
  }
  EXPECT_EQ(Files().size(), static_cast<size_t>(stored));
  auto jobs = store_->JobsFor(kCtx, "ivan@corp.example", false);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), static_cast<size_t>(stored));
}

TEST_P(ScanStoreTest, RefusedHookOrFailedInsertLeavesNothing) {
  Scanner s = Receiver();
  // The hook refuses before the rename, so only the temporary upload exists at that point and has
  // to go.
  auto refused = Receive(s.id, kPDF, [](const base::Context&) { return base::Error::New("hook says no"); });
  EXPECT_EQ(Message(refused), "hook says no");
  EXPECT_TRUE(Files().empty());

  if (dsn_.empty()) {
    // The trigger makes the insert fail after the document has its final name. This is not a disk
    // failure, so ReceiveFor must delete the document again.
    Client("CREATE TRIGGER refuse_scan BEFORE INSERT ON scans BEGIN SELECT RAISE(ABORT, 'scan refused'); END");
  } else {
    Client("CREATE FUNCTION refuse_scan() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'scan refused'; END $$ "
           "LANGUAGE plpgsql; "
           "CREATE TRIGGER refuse_scan BEFORE INSERT ON scans FOR EACH ROW EXECUTE FUNCTION refuse_scan()");
  }
  auto failed = Receive(s.id, kPDF);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("scan refused"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Ids(store_->Jobs(kCtx)).empty());
}

TEST_P(ScanStoreTest, WorkersAreAdmittedOnePerScannerAndCloseWaitsForThem) {
  // The two refusals have different causes: s1 is already busy, while s5 is idle but meets the
  // limit of four running scans.
  ASSERT_TRUE(store_->admitWorker("s1"));
  EXPECT_TRUE(Is(store_->admitWorker("s1").error(), queue::ErrConflict));
  for (const char* id : {"s2", "s3", "s4"}) ASSERT_TRUE(store_->admitWorker(id));
  EXPECT_TRUE(Is(store_->admitWorker("s5").error(), queue::ErrConflict));
  // Stands in for four running scans that leave only once they are cancelled. If Close waited
  // before cancelling, this loop and Close would block each other.
  std::thread worker([this] {
    // The running scan sees its budget end, then writes and leaves.
    while (!store_->background().Done()) std::this_thread::yield();
    for (const char* id : {"s1", "s2", "s3", "s4"}) store_->finishWorker(id);
  });
  EXPECT_TRUE(store_->Close());
  worker.join();
  // The store keeps refusing workers after Close, although none is running any more.
  EXPECT_TRUE(Is(store_->admitWorker("s6").error(), queue::ErrConflict));
  // Destroys a store that is already closed, so the destructor must not close it again; TearDown
  // then finds a null pointer.
  store_.reset();
}

// The back end's name becomes the test's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ScanStoreTest, ::testing::Values(SCANNING_TEST_BACKENDS),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zivudez::scanning
