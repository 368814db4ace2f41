// The Samba gateway's handler on a real SQLite job store, with a directory
// that answers from a table: who may submit, the receipts that make a
// repeated spool file harmless, and the limiter by Unix user id.
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "internal/sambaprint/sambaprint.h"
#include "internal/server/front_test_fixture.h"
#include "internal/server/listener_test_util.h"
#include "internal/server/listeners.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"

namespace zivudez::server {
namespace {

const std::string kSpoolID = std::string(32, 'a') + std::string(32, 'B');

// Resolves principals from a table; counts its lookups.
class Directory final : public auth::Authenticator, public auth::UserResolver {
 public:
  std::map<std::string, auth::Identity> users;
  std::atomic<int> lookups{0};
  base::Result<auth::Identity> Authenticate(const base::Context&, std::string_view, std::string_view) override {
    return base::Error::New("not used");
  }
  base::Result<auth::Identity> ResolveUser(const base::Context&, std::string_view name) override {
    ++lookups;
    auto it = users.find(std::string(name));
    if (it == users.end()) return base::Error::New("неверное имя, пароль или нет доступа к Zivudez");
    return it->second;
  }
};

class SambaGateway : public FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    directory_.users["bob@corp.test"] = {"bob@corp.test", false, {}};
    directory_.users["ADMIN@CORP.TEST"] = {"admin@corp.test", true, {}};
    directory_.users["eve@corp.test"] = {"mallory@corp.test", false, {}};
    server_.Domain = &directory_;
    // User ids above 60000 that no account has: the uid of whoever runs
    // the tests (the socket test's own) stays unmapped.
    gateway_ = server_.SambaHandler({{"61000", "bob@corp.test"},
                                     {"61001", "ADMIN@CORP.TEST"},
                                     {"61002", "eve@corp.test"},
                                     {"61003", "gone@corp.test"}});
    open_ = AddPrinter("open", true);
    closed_ = AddPrinter("closed", false);
  }

  std::string AddPrinter(const std::string& name, bool is_public) {
    queue::Printer p;
    p.name = name;
    p.uri = "socket://127.0.0.1:9";
    p.formats = {"application/pdf"};
    p.paused = true;
    auto added = store_->AddPrinter(base::Background(), p);
    EXPECT_TRUE(added) << added.error().message();
    EXPECT_TRUE(store_->SetAccess(base::Background(), added->id, is_public, {}, {}));
    return added->id;
  }

  Answer Submit(std::optional<uint32_t> uid, const std::string& printer, const std::string& spool_id = kSpoolID,
                const std::string& type = "application/pdf", const std::string& method = "POST",
                const std::string& path = "/submit", std::unique_ptr<http::Body> body = nullptr) {
    auto req = http::Request::New(method, path + "?printer=" + printer + "&title=doc.pdf");
    EXPECT_TRUE(req);
    req->host = "unix";
    req->header.Set("Content-Type", type);
    if (!spool_id.empty()) req->header.Set("X-Zivudez-Spool-ID", spool_id);
    req->SetBody(body ? std::move(body) : std::make_unique<http::StringBody>("%PDF-1.4\n"));
    if (uid) req->context = sambaprint::WithUID(req->context, *uid);
    http::ResponseRecorder w;
    gateway_(*req, w);
    EXPECT_EQ(w.sent_header().Get("Cache-Control"), "no-store") << w.body();
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff") << w.body();
    return {w.status(), w.body(), w.sent_header()};
  }

  size_t Jobs() {
    auto jobs = store_->JobsFor(base::Background(), "", true);
    return jobs ? jobs->size() : 0;
  }

  Directory directory_;
  http::Handler gateway_;
  std::string open_, closed_;
};

TEST_F(SambaGateway, WhoMaySubmit) {
  struct Case {
    std::optional<uint32_t> uid;
    std::string printer;
    int status;
    std::string body;
  } cases[] = {
      {std::nullopt, "x", 403, "local non-root peer credentials required\n"},
      {0, "x", 403, "local non-root peer credentials required\n"},
      {4242, "x", 403, "Unix UID is not mapped to a domain account\n"},
      {61003, "x", 403, "domain account is not authorized\n"},   // the directory refuses it
      {61002, "x", 403, "domain account is not authorized\n"},   // another principal comes back
      {61001, "closed", 404, "printer not found\n"},              // an administrator prints as a user
      {61000, "missing", 404, "printer not found\n"},
      {61000, "closed", 404, "printer not found\n"},
  };
  for (const Case& c : cases) {
    Answer a = Submit(c.uid, c.printer);
    EXPECT_EQ(a.status, c.status) << (c.uid ? *c.uid : -1);
    EXPECT_EQ(a.body, c.body) << (c.uid ? *c.uid : -1);
  }
  EXPECT_EQ(directory_.lookups, 5) << "no lookup before the user id is known and mapped";
  EXPECT_EQ(Jobs(), 0u);

  EXPECT_EQ(Submit(61000, open_, "").body, "stable 64-hex spool ID required\n");
  EXPECT_EQ(Submit(61000, open_, kSpoolID.substr(2)).status, 400);
  EXPECT_EQ(Submit(61000, open_, "zz" + kSpoolID.substr(2)).status, 400);
  for (auto [method, path] : {std::pair{"GET", "/submit"}, {"POST", "/submit/"}, {"PUT", "/other"}}) {
    Answer a = Submit(61000, open_, kSpoolID, "application/pdf", method, path);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.body, "404 page not found\n");
  }

  server_.Domain = nullptr;
  EXPECT_EQ(Submit(61000, open_).body, "directory lookup unavailable\n");
}

TEST_F(SambaGateway, OneJobPerSpoolID) {
  Answer first = Submit(61000, open_);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  auto receipt = base::ParseJSON(first.body);
  ASSERT_TRUE(receipt);
  const std::string job_id = (*receipt)["job_id"];
  EXPECT_EQ(first.body, R"({"state":"accepted","job_id":")" + job_id + "\"}\n");
  auto job = store_->Job(base::Background(), job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->owner, "bob@corp.test");
  EXPECT_EQ(job->title, "doc.pdf");

  // The same id in either case answers the stored receipt.
  for (const std::string& id : {kSpoolID, base::ToLower(kSpoolID)}) {
    Answer again = Submit(61000, open_, id);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(Jobs(), 1u);
  // Another printer is another submission.
  AddPrinter("second", true);
  auto printers = store_->Printers(base::Background());
  ASSERT_TRUE(printers);
  std::string second;
  for (const auto& p : *printers)
    if (p.name == "second") second = p.id;
  EXPECT_EQ(Submit(61000, second).status, 201);
  EXPECT_EQ(Jobs(), 2u);
}

// A refusal stored nothing: each try of the spool file is judged again,
// and one that is accepted makes the one job.
TEST_F(SambaGateway, ARefusalThatStoredNothingLeavesTheNextTryNew) {
  const std::string id = std::string(64, 'c');
  for (int attempt = 0; attempt < 2; ++attempt) {
    Answer refused = Submit(61000, open_, id, "application/postscript");
    EXPECT_EQ(refused.status, 415) << attempt;
    EXPECT_EQ(refused.body, "document format not accepted by printer\n") << attempt;
  }
  EXPECT_EQ(Jobs(), 0u);
  EXPECT_EQ(Submit(61000, open_, id, "application/pdf").status, 201);
  EXPECT_EQ(Submit(61000, open_, id, "application/pdf").status, 200);
  EXPECT_EQ(Jobs(), 1u);
}

// A refusal whose receipt the store would not clear (a full disk, say) is
// remembered as cleared, and stays so through a later try that could not
// even write its receipt: once the store takes writes again, the spool
// file is taken, not answered as uncertain. The store refuses the writes
// of chosen receipt values through a trigger.
TEST_F(SambaGateway, AReceiptTheStoreWouldNotClearStaysClearedUntilATryIsRecorded) {
  ASSERT_TRUE(store_->db().Exec(
      "CREATE TABLE refused_writes(pattern TEXT);"
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings"
      " WHEN EXISTS (SELECT 1 FROM refused_writes WHERE NEW.value LIKE pattern)"
      " BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings"
      " WHEN EXISTS (SELECT 1 FROM refused_writes WHERE NEW.value LIKE pattern)"
      " BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  auto refuse = [&](const std::string& pattern) {
    ASSERT_TRUE(store_->db().Exec("INSERT INTO refused_writes(pattern) VALUES(?)", {pattern}));
  };
  const std::string id = std::string(64, 'd');
  refuse(R"(%"state":""%)");
  EXPECT_EQ(Submit(61000, open_, id, "application/postscript").status, 415);
  refuse(R"(%"processing"%)");
  EXPECT_EQ(Submit(61000, open_, id).status, 500);
  ASSERT_TRUE(store_->db().Exec("DELETE FROM refused_writes"));
  Answer taken = Submit(61000, open_, id);
  EXPECT_EQ(taken.status, 201) << taken.body;
  EXPECT_EQ(Submit(61000, open_, id).body, taken.body);
  EXPECT_EQ(Jobs(), 1u);
}

TEST_F(SambaGateway, TwentyAttemptsPerUserIDAMinute) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Submit(61000, "missing").status, 404) << i;
  Answer limited = Submit(61000, open_);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "submission rate limit exceeded\n");
  EXPECT_EQ(Submit(61001, "missing").status, 404) << "another user id counts apart";
}

TEST_F(SambaGateway, ConcurrentCopiesMakeOneJob) {
  std::vector<int> statuses(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < statuses.size(); ++i)
      threads.emplace_back([&, i] { statuses[i] = Submit(61000, open_).status; });
  }
  std::multiset<int> seen(statuses.begin(), statuses.end());
  EXPECT_EQ(seen.count(201), 1u);
  EXPECT_EQ(seen.count(200), 3u);
  EXPECT_EQ(Jobs(), 1u);
}

// A document whose bytes come only once the test lets them.
class HeldBody final : public http::Body {
 public:
  HeldBody(std::shared_future<void> go, std::promise<void>* reading) : go_(std::move(go)), reading_(reading) {}
  base::Result<size_t> Read(void* buf, size_t max) override {
    if (reading_ != nullptr) std::exchange(reading_, nullptr)->set_value();
    go_.wait();
    return inner_.Read(buf, max);
  }
  std::optional<uint64_t> Length() const override { return std::nullopt; }

 private:
  std::shared_future<void> go_;
  std::promise<void>* reading_;
  http::StringBody inner_{"%PDF-1.4\n", false};
};

TEST_F(SambaGateway, ASlowUploadHoldsUpOnlyItsOwnSpoolFile) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> reading;
  std::future<int> slow = std::async(std::launch::async, [&] {
    return Submit(61000, open_, kSpoolID, "application/pdf", "POST", "/submit", std::make_unique<HeldBody>(go, &reading))
        .status;
  });
  reading.get_future().wait();
  // A retry of the same spool file waits for the first answer...
  std::future<int> retry = std::async(std::launch::async, [&] { return Submit(61000, open_).status; });
  // ...while another user's document goes through at once.
  EXPECT_EQ(Submit(61001, open_, std::string(64, 'd')).status, 201);
  EXPECT_EQ(retry.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get(), 201);
  EXPECT_EQ(retry.get(), 200);
  EXPECT_EQ(Jobs(), 2u);
}

// The gateway's socket, served with the daemon's settings for it, holds
// thousands of connections that wait (silent, or halfway through a request
// head) without a thread each, and still answers a fresh client at once.
TEST_F(SambaGateway, SocketHoldsThousandsOfWaitingConnections) {
  const std::string path = dir_ + "/gateway.sock";
  auto listener = http::ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().message();
  http::ServerSettings settings = GatewayListenerSettings();
  settings.handler = gateway_;
  const std::string answer = AnswerBesideWaitingConnections(
      std::move(settings), std::move(*listener), [&] { return net::Dialer{}.DialUnix(base::Background(), path); }, 2000,
      "POST /submit?printer=x HTTP/1.1\r\nHost: unix\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // This process's account is root or unmapped: refused, by the handler.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_NE(answer.find(::getuid() == 0 ? "local non-root peer credentials required"
                                        : "Unix UID is not mapped to a domain account"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace zivudez::server
