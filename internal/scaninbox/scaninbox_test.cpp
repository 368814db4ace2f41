// Scan destinations on each back end (SCANINBOX_TEST_BACKENDS): the job
// store keeps the list, the scan store files the documents.
#include "internal/scaninbox/scaninbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/queue/store.h"
#include "internal/queue/store_test_util.h"
#include "platform/base/ids.h"
#ifdef SCANINBOX_TEST_POSTGRES
#include "tests/peers/postgres.h"
#endif
#include "tests/support/skip.h"

namespace zivudez::scaninbox {
namespace {

using queue::testing::TempDir;

// Runs the destination service over real stores. For a parameterised test, SetUp opens a job store
// and a scan store in a temporary directory and builds the service over both; the test then drives
// it through Save, Rotate, Authenticate and Receive. Outcomes are read back through List, the raw
// settings row or the scan store's jobs, so what is stored is checked as well as what is answered.
// Concurrent cases park uploads inside a blocking reader, change something meanwhile, then let
// them finish. The service keeps plain pointers to both stores, so it has to be closed before
// them.
const base::Context kCtx = base::Background();
// Name, owner and size failures share this one text, so a case expecting it cannot tell which of
// the three rules refused.
const std::string kBadRecord = "нужны название, UPN пользователя или local-admin и размер 1–100 МиБ";
const std::string kBadCredentials = "invalid scan destination credentials";
// What last_error holds after a refused upload, whatever the cause; the uploader gets the specific
// message instead, such as "incomplete scan document".
const std::string kRefused = "Документ отклонён: проверьте получателя, формат, размер и антивирус";

template <class T>
std::string Message(const base::Result<T>& r) {
  // Success reads as an empty string, so one EXPECT_EQ covers accepted and refused cases alike.
  return r ? "" : r.error().message();
}

// A complete PDF of exactly `n` bytes.
std::string Pdf(size_t n) {
  const std::string head = "%PDF-1.4\n", tail = "\n%%EOF\n";
  // The head takes 9 bytes and the tail 7, so n must be at least 16; below that the unsigned
  // subtraction wraps to a huge count. Pdf(100) gets 84 bytes of filler.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// A reader that blocks on its first call until released.
class Gate {
 public:
  queue::Reader Reader(std::string body) {
    // Text and offset sit behind shared pointers so that copies of the reader advance one common
    // position. The gate itself is captured by pointer and must outlive its readers.
    auto data = std::make_shared<std::string>(std::move(body));
    auto off = std::make_shared<size_t>(0);
    return [this, data, off](void* buf, size_t n) -> base::Result<size_t> {
      {
        std::unique_lock lock(mu_);
        // Only a reader that has delivered nothing counts itself and waits, so entered_ tells how
        // many uploads have reached their body.
        if (*off == 0) {
          ++entered_;
          cv_.notify_all();
          // Waiting releases mu_, which lets further readers come in and be counted while the
          // earlier ones are parked.
          cv_.wait(lock, [this] { return open_; });
        }
      }
      // Once the text is used up this is 0, and the reader returns 0 bytes from then on.
      size_t take = std::min(n, data->size() - *off);
      std::memcpy(buf, data->data() + *off, take);
      *off += take;
      return take;
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    // The time limit turns an upload that never reaches its body into a failed check instead of a
    // hang.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Stays true for good: later reads, and readers made afterwards, pass without waiting.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class ScanInboxTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    data_ = tmp_.path() + "/data";
    // Only this parameter fills dsn_. Both stores are then opened on the same fresh database,
    // while their files still go under data_.
    if (GetParam() == "postgres") {
#ifdef SCANINBOX_TEST_POSTGRES
      ZIVUDEZ_REQUIRE_POSTGRES(pg_);
      dsn_ = pg_->LocalDSN(pg_->NewDatabase());
#else
      ZV_CANNOT_RUN("built without PostgreSQL");
#endif
    }
    auto store = queue::OpenDatabase(data_, dsn_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *std::move(store);
    auto scans = scanning::OpenDatabase(data_ + "/scans", dsn_);
    ASSERT_TRUE(scans) << scans.error().message();
    scans_ = *std::move(scans);
    Build();
  }
  void TearDown() override {
    // Closed first because the service works through plain pointers to both stores. The null
    // checks matter: TearDown also runs when SetUp stopped at a failed assertion.
    if (inbox_) inbox_->Close();
    if (scans_) {
      EXPECT_TRUE(scans_->Close());
    }
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }
  // The default resolver knows local-admin and the corp.example addresses. Any other well-formed
  // owner therefore passes Save but fails when a document arrives. A null argument selects this
  // default, so it cannot be used to build a service without a resolver.
  void Build(OwnerResolver resolver = nullptr) {
    if (!resolver)
      resolver = [this](const base::Context&, std::string_view owner) -> base::Result<std::string> {
        if (owner == "local-admin" || owner.ends_with("@corp.example")) return std::string(owner);
        return base::Error::New("user not found");
      };
    auto inbox = New(data_, store_.get(), scans_.get(), resolver, nullptr);
    ASSERT_TRUE(inbox) << inbox.error().message();
    inbox_ = *std::move(inbox);
  }
  // FTPS stays off, which the protocol checks rely on, and scanner_id stays empty, which makes
  // Save create a device for the destination.
  Destination Request(std::string name = "Reception", std::string owner = "ivan@corp.example", int64_t mib = 1) {
    Destination d;
    d.name = std::move(name);
    d.owner = std::move(owner);
    d.enabled = true;
    d.webdav = true;
    d.ftp = true;
    d.max_mib = mib;
    return d;
  }
  Destination Create(Destination request = {}) {
    // An empty name stands for "use the default request", so a test of an empty name has to call
    // Save itself.
    if (request.name.empty()) request = Request();
    auto saved = inbox_->Save(kCtx, "", false, request);
    EXPECT_TRUE(saved) << Message(saved);
    return saved ? *saved : Destination{};
  }
  std::string Stored() {
    std::string text;
    // Reads the row past the service, since List strips the hash and the password and could not
    // show what is really kept.
    EXPECT_TRUE(store_->db().QueryRowContext(kCtx, "SELECT value FROM settings WHERE key='scan-inboxes'").Scan(&text));
    return text;
  }
  Destination Listed(const std::string& id) {
    auto list = inbox_->List(kCtx);
    EXPECT_TRUE(list);
    if (list)
      for (auto& d : *list)
        if (d.id == id) return d;
    ADD_FAILURE() << "no destination " << id;
    return {};
  }
  base::Result<scanning::Job> Push(const Destination& d, const std::string& password, const std::string& body,
                                   std::string_view protocol = kWebDAV) {
    // With the default protocol, webdav, Receive takes an upload slot itself; with ftp it takes
    // none.
    return inbox_->Receive(kCtx, d.id, password, protocol, "scan.pdf", queue::StringReader(body));
  }
  size_t Scans() {
    auto jobs = scans_->Jobs(kCtx);
    EXPECT_TRUE(jobs);
    return jobs ? jobs->size() : 0;
  }

  TempDir tmp_;
  std::string data_;
  std::string dsn_;
  // Members are destroyed in reverse order, so inbox_ goes before the stores it points to.
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<scanning::Service> scans_;
  std::unique_ptr<Service> inbox_;
#ifdef SCANINBOX_TEST_POSTGRES
  peers::Postgres* pg_ = nullptr;
#endif
};

TEST_P(ScanInboxTest, NewMakesThePrivateIncomingDirectoryAndDropsFTPLeftovers) {
  const std::string dir = data_ + "/scan-incoming";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ofstream(dir + "/.ftp-abc") << "x";
  std::ofstream(dir + "/keep.pdf") << "x";
  // The first service is gone before the second is built over the same directory, as in a restart.
  // Only the .ftp- file counts as a leftover; other files stay.
  inbox_.reset();
  Build();
  EXPECT_FALSE(std::filesystem::exists(dir + "/.ftp-abc"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/keep.pdf"));
}

TEST_P(ScanInboxTest, SaveRefusesOutOfBoundsRecords) {
  struct Case {
    std::string label;
    Destination d;
    std::string want;
  };
  // Changes one thing in a request that is otherwise valid, so a refusal can only come from that
  // change.
  auto with = [this](auto change) {
    Destination d = Request();
    change(d);
    return d;
  };
  // An empty expectation means the record is accepted. Sizes are tried on both sides of 1 and 100,
  // names at 128 and 129 bytes. The longest accepted owner is 241 letters plus the 13 bytes of
  // "@corp.example", 254 in all.
  const std::vector<Case> cases = {
      {"mib 0", with([](Destination& d) { d.max_mib = 0; }), kBadRecord},
      {"mib 101", with([](Destination& d) { d.max_mib = 101; }), kBadRecord},
      {"mib 1", with([](Destination& d) { d.max_mib = 1; }), ""},
      {"mib 100", with([](Destination& d) { d.max_mib = 100; }), ""},
      {"name 128", with([](Destination& d) { d.name = std::string(128, 'n'); }), ""},
      {"name 129", with([](Destination& d) { d.name = std::string(129, 'n'); }), kBadRecord},
      {"name spaces", with([](Destination& d) { d.name = "   "; }), kBadRecord},
      {"name lf", with([](Destination& d) { d.name = "a\nb"; }), kBadRecord},
      {"owner no dot", with([](Destination& d) { d.owner = "ivan@corp"; }), kBadRecord},
      {"owner leading @", with([](Destination& d) { d.owner = "@corp.example"; }), kBadRecord},
      {"owner trailing @", with([](Destination& d) { d.owner = "ivan@"; }), kBadRecord},
      {"owner space", with([](Destination& d) { d.owner = "iv an@corp.example"; }), kBadRecord},
      {"owner slash", with([](Destination& d) { d.owner = "iv/an@corp.example"; }), kBadRecord},
      {"owner esc", with([](Destination& d) { d.owner = "a\x1b[31mb@corp.example"; }), kBadRecord},
      {"owner rlo", with([](Destination& d) { d.owner = "ivan\u202e@corp.example"; }), kBadRecord},
      {"owner 255", with([](Destination& d) { d.owner = std::string(243, 'a') + "@corp.example"; }), kBadRecord},
      {"owner 254", with([](Destination& d) { d.owner = std::string(241, 'a') + "@corp.example"; }), ""},
      {"no protocol", with([](Destination& d) { d.webdav = d.ftp = d.ftps = false; }), "выберите хотя бы один протокол"},
      {"unknown scanner", with([](Destination& d) { d.scanner_id = "nope"; }), "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Message(inbox_->Save(kCtx, "", false, c.d)), c.want);
  }
  // Trimmed and lower-cased.
  Destination a = Create(Request(" Hall ", "  IVAN@Corp.Example "));
  EXPECT_EQ(a.name, "Hall");
  EXPECT_EQ(a.owner, "ivan@corp.example");
  EXPECT_EQ(Create(Request("Admin", "LOCAL-ADMIN")).owner, "local-admin");
}

TEST_P(ScanInboxTest, PasswordsAreShownOnceAndNeverStored) {
  Destination d = Create();
  EXPECT_EQ(d.password.size(), 64u);
  EXPECT_EQ(d.token_hash, "");
  // A receive-only device named after the destination.
  auto device = scans_->Get(kCtx, d.scanner_id);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Reception");
  // A device without an address can only receive: the scanning service's Start refuses to scan
  // from it.
  EXPECT_EQ(device->uri, "");
  // A named scanner is used as it is.
  auto scanner = scans_->Add(kCtx, "Lobby", "http://10.0.0.5/eSCL");
  ASSERT_TRUE(scanner);
  Destination named = Request("Lobby inbox");
  named.scanner_id = scanner->id;
  EXPECT_EQ(Create(named).scanner_id, scanner->id);

  const std::string stored = Stored();
  // The password field is left out of the JSON when empty, so a missing key shows it was cleared
  // before the list was stored.
  EXPECT_EQ(stored.find("\"password\""), std::string::npos) << stored;
  // The stored hash is the SHA-256, in hex, of the password text exactly as it was issued.
  EXPECT_NE(stored.find(base::SHA256Hex(d.password)), std::string::npos);
  Destination listed = Listed(d.id);
  EXPECT_EQ(listed.token_hash, "");
  EXPECT_EQ(listed.password, "");
  EXPECT_EQ(base::ToJson(listed).dump().find("token_hash"), std::string::npos);

  // Name only: no new password, the old one still works.
  Destination update = Request("Renamed");
  // No such device exists, and on creation an unknown one is "not found". The update succeeds and
  // keeps the old device, so an update does not take scanner_id from the request.
  update.scanner_id = "ignored";
  auto renamed = inbox_->Save(kCtx, d.id, false, update);
  ASSERT_TRUE(renamed) << Message(renamed);
  EXPECT_EQ(renamed->password, "");
  EXPECT_EQ(renamed->scanner_id, d.scanner_id);
  EXPECT_TRUE(inbox_->Authenticate(kCtx, d.id, d.password, kWebDAV));
  // A new owner: a new password, the old one is refused.
  auto moved = inbox_->Save(kCtx, d.id, false, Request("Renamed", "olga@corp.example"));
  ASSERT_TRUE(moved);
  // A change of owner issues a password although rotate is false; otherwise a device knowing the
  // old one could go on pushing, now into the new owner's scans.
  EXPECT_EQ(moved->password.size(), 64u);
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, d.password, kWebDAV)), kBadCredentials);
  EXPECT_TRUE(inbox_->Authenticate(kCtx, d.id, moved->password, kWebDAV));
  auto rotated = inbox_->Rotate(kCtx, d.id);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, moved->password, kWebDAV)), kBadCredentials);
  EXPECT_TRUE(inbox_->Authenticate(kCtx, d.id, rotated->password, kWebDAV));
  EXPECT_TRUE(Is(inbox_->Rotate(kCtx, "nope").error(), queue::ErrNotFound));
  EXPECT_TRUE(Is(inbox_->Save(kCtx, "nope", false, Request()).error(), queue::ErrNotFound));
}

TEST_P(ScanInboxTest, AuthenticateRefusesEveryMismatchAlike) {
  Destination d = Create();
  std::string upper = d.password;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(inbox_->Authenticate(kCtx, d.id, d.password, kFTP));
  // The password is right; the refusal comes from the protocol, as this destination has ftp but
  // not ftps.
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, d.password, kFTPS)), kBadCredentials);
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, d.password, "http")), kBadCredentials);
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, d.password.substr(1), kWebDAV)), kBadCredentials);
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, upper, kWebDAV)), kBadCredentials);
  // An unknown id gets the same text as a wrong password, so the answer does not reveal which ids
  // exist.
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, "nope", d.password, kWebDAV)), kBadCredentials);
  Destination off = Request();
  off.enabled = false;
  // The owner is unchanged, so the password stays valid and the refusal below comes from the
  // enabled flag alone.
  ASSERT_TRUE(inbox_->Save(kCtx, d.id, false, off));
  EXPECT_EQ(Message(inbox_->Authenticate(kCtx, d.id, d.password, kWebDAV)), kBadCredentials);
}

TEST_P(ScanInboxTest, CreationStopsAtTheLimitWhileUpdatesGoOn) {
  std::vector<Destination> list(1000);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i] = Request("D" + std::to_string(i));
    list[i].id = "id" + std::to_string(i);
    list[i].scanner_id = "s";
  }
  // Written straight to the store, past Save's checks, to fill the list to exactly
  // kMaxDestinations. One more creation would make 1001; an update leaves the count at 1000.
  ASSERT_TRUE(store_->SetSetting(kCtx, kSettingsKey, list));
  EXPECT_EQ(Message(inbox_->Save(kCtx, "", false, Request())), "лимит 1000 назначений");
  auto updated = inbox_->Save(kCtx, "id999", false, Request("Last"));
  ASSERT_TRUE(updated) << Message(updated);
  EXPECT_EQ(Listed("id999").name, "Last");
}

TEST_P(ScanInboxTest, ReceiveLimitsTheSizeAndRecordsTheOutcome) {
  Destination d = Create();
  // The destination allows 1 MiB, 1048576 bytes, so this is one byte too many, and the push
  // further down fits exactly.
  auto over = Push(d, d.password, Pdf(1048577));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), queue::ErrTooLarge));
  EXPECT_EQ(Listed(d.id).last_error, kRefused);

  auto job = Push(d, d.password, Pdf(1048576), kFTP);
  ASSERT_TRUE(job) << Message(job);
  EXPECT_EQ(job->size, 1048576);
  EXPECT_EQ(job->owner, "ivan@corp.example");
  EXPECT_EQ(job->scanner_id, d.scanner_id);
  Destination after = Listed(d.id);
  EXPECT_EQ(after.last_error, "");
  EXPECT_EQ(after.last_protocol, "ftp");
  EXPECT_FALSE(after.last_received.empty());

  // A refusal keeps the last success.
  EXPECT_EQ(Message(Push(d, d.password, "%PDF-1.4\nno end")), "incomplete scan document");
  Destination refused = Listed(d.id);
  EXPECT_EQ(refused.last_error, kRefused);
  // Failure and success are recorded apart: a refusal sets last_error but leaves the time of the
  // last accepted document.
  EXPECT_EQ(refused.last_received, after.last_received);
  // A wrong password is not recorded.
  ASSERT_TRUE(Push(d, d.password, Pdf(100)));
  EXPECT_EQ(Message(Push(d, std::string(64, 'a'), Pdf(100))), kBadCredentials);
  // The accepted push just before cleared last_error, so an empty value shows that the failed
  // sign-in wrote nothing.
  EXPECT_EQ(Listed(d.id).last_error, "");
  // The 1 MiB document and the 100-byte one; the three refused pushes left no job.
  EXPECT_EQ(Scans(), 2u);
}

TEST_P(ScanInboxTest, AnUnresolvableOwnerIsRefused) {
  Destination d = Create(Request("Elsewhere", "ivan@other.example"));
  // Save accepted this owner because it only checks the form of the address; whether it resolves
  // is decided when a document arrives.
  EXPECT_EQ(Message(Push(d, d.password, Pdf(100))), "получатель недоступен в домене");
  EXPECT_EQ(Listed(d.id).last_error, kRefused);
  // Without a resolver only local-admin resolves.
  inbox_.reset();
  Build([](const base::Context&, std::string_view) -> base::Result<std::string> {
    return base::Error::New("unused");
  });
  // Cleared after building, because Build would replace a null resolver with its default one.
  inbox_->ResolveOwner = nullptr;
  Destination admin = Create(Request("Admin", "local-admin"));
  EXPECT_TRUE(Push(admin, admin.password, Pdf(100)));
  Destination user = Create(Request("User", "ivan@corp.example"));
  EXPECT_EQ(Message(Push(user, user.password, Pdf(100))), "получатель недоступен в домене");
  EXPECT_EQ(Scans(), 1u);
}

TEST_P(ScanInboxTest, ANinthWebDAVUploadIsRefusedAtOnce) {
  Destination d = Create();
  Gate gate;
  std::vector<std::thread> uploads;
  std::atomic<int> filed{0};
  for (int i = 0; i < kUploadSlots; ++i) {
    // Each thread gets a reader of its own with its offset at zero, so all eight park at the gate,
    // each holding a slot.
    uploads.emplace_back([&, body = gate.Reader(Pdf(100))] {
      if (inbox_->Receive(kCtx, d.id, d.password, kWebDAV, "scan.pdf", body)) ++filed;
    });
  }
  ASSERT_TRUE(gate.WaitEntered(kUploadSlots));
  // Also a failing one: it must not touch last_error.
  EXPECT_EQ(Message(Push(d, d.password, "not a scan")), "scan upload capacity reached");
  // The slot is refused before any outcome is recorded, so even a document that would fail leaves
  // the destination untouched.
  EXPECT_EQ(Listed(d.id).last_error, "");
  gate.Open();
  for (auto& t : uploads) t.join();
  EXPECT_EQ(filed.load(), kUploadSlots);
  // FTP uploads hold their slot before they arrive here.
  EXPECT_TRUE(Push(d, d.password, Pdf(100)));
}

TEST_P(ScanInboxTest, APasswordRotatedDuringTheTransferRefusesTheDocument) {
  Destination d = Create();
  Gate gate;
  base::Result<scanning::Job> result = base::Error::New("not run");
  std::thread upload([&, body = gate.Reader(Pdf(100))] {
    result = inbox_->Receive(kCtx, d.id, d.password, kWebDAV, "scan.pdf", body);
  });
  // An upload waiting in its body has already passed the first password check. The rotation
  // therefore falls between that check and the one made before the document is filed.
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(inbox_->Rotate(kCtx, d.id));
  gate.Open();
  upload.join();
  EXPECT_EQ(Message(result), kBadCredentials);
  EXPECT_EQ(Scans(), 0u);
  // Unlike a wrong password at sign-in, this refusal is recorded: the upload had been admitted
  // before the password changed.
  EXPECT_EQ(Listed(d.id).last_error, kRefused);
  std::vector<std::string> left;
  // Files whose names start with scans.db belong to the database; anything else would be a
  // document left behind by the refused upload.
  for (const auto& e : std::filesystem::directory_iterator(data_ + "/scans"))
    if (e.path().filename().string().rfind("scans.db", 0) != 0) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty());
}

TEST_P(ScanInboxTest, AnOwnerResolvedOtherwiseAtCommitRefusesTheDocument) {
  std::atomic<int> calls{0};
  inbox_.reset();
  Build([&calls](const base::Context&, std::string_view owner) -> base::Result<std::string> {
    return std::string(owner) + (calls++ == 0 ? "" : ".moved");
  });
  Destination d = Create();
  EXPECT_EQ(Message(Push(d, d.password, Pdf(100))), kBadCredentials);
  EXPECT_EQ(Scans(), 0u);
}

TEST(ScanInboxRules, PeerIP) {
  auto v4 = peerIP("192.0.2.7:2121");
  ASSERT_TRUE(v4);
  // An IPv4 address becomes ten zero bytes, two 0xFF bytes, then its own four: ::ffff:192.0.2.7.
  const std::array<unsigned char, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
  EXPECT_EQ(*v4, mapped);
  auto v6 = peerIP("[::1]:21");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[15], 1);
  // Without a port the text is not a "host:port" address, and below, a host name gives none
  // because it is no literal IP.
  EXPECT_FALSE(peerIP("192.0.2.7"));
  EXPECT_FALSE(peerIP("host.example:21"));
}

// The back end's name becomes the end of the test's name, where GoogleTest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ScanInboxTest, ::testing::Values(SCANINBOX_TEST_BACKENDS),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zivudez::scaninbox
