// The REST print API of the real daemon, on SQLite and on PostgreSQL: an
// administrator adds printers and opens them to users, a user uploads a
// document that the daemon's workers carry to a raw printer on loopback,
// follows and cancels jobs, keeps print preferences; oversized uploads are
// refused and leave nothing in the spool.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drivers/catalog.h"
#include "internal/drivers/testing.h"
#include "internal/queue/store.h"
#include "platform/archive/testing.h"
#include "platform/base/context.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/httpclient/client.h"
#include "tests/e2e/api_caller.h"
#include "tests/e2e/daemon_process.h"
#include "tests/e2e/domain_config.h"
#include "tests/e2e/recording_printer.h"
#include "tests/peers/postgres.h"
#include "tests/peers/samba_dc.h"
#include "tests/support/build_paths.h"

namespace zivudez::e2e {
namespace {

using namespace std::chrono_literals;

// Each PrintingAPI test gets a daemon of its own: SetUp writes the catalogue, a printer and a job
// straight into the data directory, closes the store, starts the daemon there and reads the port
// from its output. From then on a test reaches the daemon over HTTP, through Do for normal calls
// and RawUpload where the framing itself is under test, and looks at the spool directory or the
// fake printer for effects. TearDown stops the daemon and checks its exit status. The directory
// test does without the fixture, as its daemon has to start inside the domain controller's network
// namespace.
const std::string kBinary = std::string(ZIVUDEZ_BINARY_DIR) + "/bin/zivudezd";
// The daemon receives this token from Env, and the tests use the same value as bearer token and to
// make session cookies, so all three must agree.
const std::string kToken(32, 'k');
// 100 MiB, exactly 100 of the 1 MiB chunks that RawUpload sends, which lets a chunked body end
// precisely on the limit.
constexpr size_t kLimit = 104857600;

std::vector<std::string> Env() { return {"ZIVUDEZ_TOKEN=" + kToken, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

// An ordinary user called "local-admin".
std::string UserCookie() { return SessionCookie(kToken, "local-admin", false); }

// Sends `head` and then `body_bytes` filler bytes in chunked coding (or
// nothing when negative) and returns the first line of the answer.
std::string RawUpload(int port, const std::string& head, int64_t body_bytes) {
  // A plain socket leaves the framing to the caller: a Content-Length with no body after it, or a
  // chunked body that goes on past the limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The text returned on failure matches no expected status line, so the caller's comparison fails
  // and shows the reason.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Sixty seconds for each blocking send or receive; a daemon that stays silent makes recv fail,
  // and the answer comes back empty instead of hanging the test.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // send may take only part of the data, so the rest is offered again. The daemon may close the
  // connection in the middle of an upload, and without MSG_NOSIGNAL the SIGPIPE would end the test
  // process.
  auto send_all = [fd](std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  bool ok = send_all(head);
  // With -1 nothing follows the head, which must therefore already end in the blank line. Zero
  // would still send the closing chunk.
  if (ok && body_bytes >= 0) {
    const std::string piece(1 << 20, 'x');
    char size_line[32];
    // A chunk size is written in hexadecimal: 1048576 bytes become the line "100000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    // Whole pieces only, so a size between two multiples of 1 MiB is rounded up: the limit takes
    // 100 pieces, the limit plus 2 MiB takes 102. A failed send ends the loop but not the
    // function, since the refusal may come while the body is still under way.
    for (int64_t sent = 0; ok && sent < body_bytes; sent += static_cast<int64_t>(piece.size())) {
      ok = send_all(size_line) && send_all(piece) && send_all("\r\n");
    }
    if (ok) send_all("0\r\n\r\n");
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  // Read even after a failed send, and only until the first line is complete.
  while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end find gives npos, and substr then returns whatever has arrived.
  return answer.substr(0, answer.find("\r\n"));
}

// The names directly in the directory, without descending. A missing directory gives the same
// empty set as an empty one, and the set makes comparisons independent of the order readdir uses.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

// Offers A4 and A3, so a printer with this profile accepts the A3 preference that one without a
// profile refuses.
const std::string kPPD = drivers::testing::PPDText(
    "Acme", "Laser 9", "*DefaultPageSize: A4\n*PageSize A4: \"x\"\n*PageSize A3: \"x\"\n");

// The parameter chooses the database: true for PostgreSQL, false for SQLite.
class PrintingAPI : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Stays empty for SQLite; the store below is opened with this string, while the daemon gets
    // the same DSN through a file.
    std::string dsn;
    if (GetParam()) {
      peers::Postgres* pg = nullptr;
      ZIVUDEZ_REQUIRE_POSTGRES(pg);
      dsn = pg->LocalDSN(pg->NewDatabase());
      dsn_file_ = dir_.path + "/pg.dsn";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the daemon reads it.
      std::ofstream(dsn_file_) << dsn << "\n";
      ::chmod(dsn_file_.c_str(), 0600);
    }
    data_ = dir_.path + "/data";

    // The catalogue holds one PPD; another user's job waits on a paused
    // printer.
    auto ppd = drivers::testing::ImportPPD(data_ + "/ppds", kPPD);
    ASSERT_TRUE(ppd) << ppd.error().message();
    ppd_id_ = *ppd;
    {
      // The store lives only in this block and is closed at its end, before the daemon opens the
      // same database.
      auto store = queue::OpenDatabase(data_, dsn);
      ASSERT_TRUE(store) << store.error().message();
      spool_ = (*store)->spool();
      queue::Printer other;
      other.name = "bob's";
      other.uri = "socket://127.0.0.1:9";
      other.formats = {"application/pdf"};
      other.paused = true;
      auto added = (*store)->AddPrinter(base::Background(), other);
      ASSERT_TRUE(added) << added.error().message();
      auto job = (*store)->SubmitOptions(base::Background(), added->id, "bob@corp.example", "bob's", "application/pdf",
                                         queue::StringReader("%PDF-1.4\n"), {});
      ASSERT_TRUE(job) << job.error().message();
      bobs_job_ = job->id;
      ASSERT_TRUE((*store)->Close());
    }

    // Port 0 lets the system pick a free port, which is known only from the daemon's output; hence
    // the wait for the listening line before ListeningPort.
    std::vector<std::string> args = {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", data_};
    if (!dsn_file_.empty()) args.insert(args.end(), {"-postgres-dsn-file", dsn_file_});
    ASSERT_TRUE(daemon_.Start(kBinary, args, Env()));
    ASSERT_TRUE(daemon_.WaitForOutput("Zivudez listening")) << daemon_.Output();
    port_ = ListeningPort(daemon_.Output());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early; the port is then still -1 and there is no
    // listening daemon to stop.
    if (port_ > 0) {
      daemon_.Signal(SIGTERM);
      EXPECT_EQ(daemon_.Wait(30s), 0) << daemon_.Output();
    }
  }

  // Calls either as administrator with the bearer token or as the ordinary user with a session
  // cookie.
  httpclient::Response Do(const std::string& method, const std::string& path, bool admin, std::string body = "",
                          std::string type = "") {
    return CallAPI(client_, base_ + path, method, admin ? "Bearer " + kToken : UserCookie(), std::move(body), type);
  }

  // The id of a printer added by the administrator.
  std::string AddPrinter(const std::string& json) {
    httpclient::Response r = Do("POST", "/api/printers", true, json);
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // empty id lets the caller stop.
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = base::ParseJSON(r.body);
    return parsed && parsed->contains("id") ? (*parsed)["id"].get<std::string>() : "";
  }

  // Asks as the ordinary user, so it works for that user's jobs only; a refusal is plain text,
  // does not parse and gives an empty state.
  std::string State(const std::string& job_id) {
    auto parsed = base::ParseJSON(Do("GET", "/api/jobs/" + job_id, false).body);
    return parsed && parsed->contains("state") ? (*parsed)["state"].get<std::string>() : "";
  }

  // Declared first and so destroyed last, after the daemon and the client that depend on it.
  TempDir dir_;
  std::string data_, dsn_file_, spool_, ppd_id_, bobs_job_, base_;
  ChildProcess daemon_;
  int port_ = -1;
  httpclient::Client client_{{}};
};

TEST_P(PrintingAPI, PrintersAccessUploadDeliveryAndJobs) {
  RecordingPrinter sink;
  const std::string raw = AddPrinter(R"({"name":"Raw","uri":")" + sink.uri() + R"(","formats":["application/pdf"]})");
  const std::string laser =
      AddPrinter(R"({"name":"Laser","uri":"socket://127.0.0.1:9","formats":["application/pdf"],"ppd_id":")" +
                 ppd_id_ + "\"}");
  ASSERT_FALSE(raw.empty());
  ASSERT_FALSE(laser.empty());

  // Refused records.
  struct Refusal {
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {R"({"name":"Raw","uri":"socket://127.0.0.1:9100","formats":["application/pdf"]})", 409,
       "Принтер с таким именем уже существует\n"},
      {R"({"name":"x","uri":"socket://127.0.0.1","formats":["application/pdf"]})", 400,
       "socket URI must be socket://host:port\n"},
      {R"({"name":"y","uri":"socket://127.0.0.1:9100","formats":["application/pdf"],"ppd_id":")" +
           std::string(64, 'e') + "\"}",
       400, "PPD profile not found\n"},
  };
  // The first record clashes with the printer just added; the other two have new names, so only
  // the missing port or the unknown profile can be the reason. The texts are compared whole, line
  // end included.
  for (const Refusal& r : refusals) {
    httpclient::Response a = Do("POST", "/api/printers", true, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.body, r.text) << r.body;
  }

  // Nothing is open to the user until a rule says so.
  EXPECT_EQ(Do("GET", "/api/printers", false).body, "[]\n");
  // A printer the user may not see is answered like one that does not exist.
  EXPECT_EQ(Do("GET", "/api/printers/" + raw + "/preferences", false).body, "printer not found\n");
  EXPECT_EQ(Do("PUT", "/api/printers/" + raw + "/access", true, R"({"public":true,"users":[],"groups":[]})").status,
            200);
  EXPECT_EQ(Do("PUT", "/api/printers/" + laser + "/access", true, R"({"public":true})").status, 200);
  auto visible = base::ParseJSON(Do("GET", "/api/printers", false).body);
  ASSERT_TRUE(visible);
  ASSERT_EQ(visible->size(), 2u);
  // Sorted by name, not by creation: Raw was added first. The printer from SetUp has no rule and
  // is absent.
  EXPECT_EQ((*visible)[0]["name"], "Laser");
  EXPECT_EQ((*visible)[1]["name"], "Raw");
  // A name without a domain is refused, and the earlier public rule survives: the user can still
  // upload to Raw below.
  EXPECT_EQ(Do("PUT", "/api/printers/" + raw + "/access", true, R"({"users":["nobody"]})").body,
            "нужен UPN пользователя\n");

  // Preferences are stored resolved and refused when not offered.
  httpclient::Response prefs =
      Do("PUT", "/api/printers/" + laser + "/preferences", false, R"({"media":"iso_a3_297x420mm"})");
  ASSERT_EQ(prefs.status, 200) << prefs.body;
  auto resolved = base::ParseJSON(prefs.body);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["media"], "iso_a3_297x420mm");
  // Only the medium was sent; the answer has the other settings filled in.
  EXPECT_TRUE(resolved->contains("sides"));
  EXPECT_EQ(Do("PUT", "/api/printers/" + raw + "/preferences", false, R"({"media":"iso_a3_297x420mm"})").status, 400);

  // An upload reaches the printer byte for byte.
  std::string document = "%PDF-1.7\n";
  // The i / 4096 term shifts the pattern by one in each 4096-byte block: i = 0 gives 0, i = 4096
  // gives 1. No two blocks are alike, so a lost or swapped block shows, and all byte values occur,
  // zero included.
  for (int i = 0; i < 200000; ++i) document += static_cast<char>((i * 131 + i / 4096) & 0xff);
  httpclient::Response up =
      Do("POST", "/api/jobs?printer=" + raw + "&title=report", false, document, "application/pdf");
  ASSERT_EQ(up.status, 201) << up.body;
  auto job = base::ParseJSON(up.body);
  ASSERT_TRUE(job);
  const std::string job_id = (*job)["id"];
  EXPECT_EQ(up.headers.Get("Location"), "/api/jobs/" + job_id);
  EXPECT_EQ(up.body.find('\n'), std::string::npos);
  EXPECT_EQ((*job)["owner"], "local-admin");
  std::optional<std::string> received = sink.First(60s);
  ASSERT_TRUE(received);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 200009 bytes of binary
  // data.
  EXPECT_TRUE(*received == document) << received->size() << " bytes received of " << document.size();
  // The printer can have the whole document before the daemon has recorded the delivery, so the
  // state is polled.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (State(job_id) != "submitted" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(State(job_id), "submitted");
  auto events = base::ParseJSON(Do("GET", "/api/jobs/" + job_id + "/events", false).body);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)[0]["state"], "queued");
  EXPECT_EQ(events->back()["state"], "submitted");

  // Only one's own jobs.
  auto mine = base::ParseJSON(Do("GET", "/api/jobs", false).body);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["id"], job_id);
  // Another user's job looks missing to this user, while the administrator's request below shows
  // that it exists.
  EXPECT_EQ(Do("GET", "/api/jobs/" + bobs_job_, false).body, "job not found\n");
  EXPECT_EQ(Do("POST", "/api/jobs/" + bobs_job_ + "/cancel", false).status, 404);
  EXPECT_EQ(Do("GET", "/api/jobs/" + bobs_job_, true).status, 200);
  // The user's own job, but already submitted: a conflict, not a missing job.
  EXPECT_EQ(Do("POST", "/api/jobs/" + job_id + "/cancel", false).status, 409);

  // A job waiting on a paused printer is cancelled once.
  EXPECT_EQ(Do("PUT", "/api/printers/" + laser + "/paused", true, R"({"paused":true})").body, "{\"paused\":true}\n");
  httpclient::Response waiting = Do("POST", "/api/jobs?printer=" + laser, false, "%PDF-1.4\n", "application/pdf");
  ASSERT_EQ(waiting.status, 201) << waiting.body;
  auto waiting_job = base::ParseJSON(waiting.body);
  ASSERT_TRUE(waiting_job);
  EXPECT_EQ((*waiting_job)["options"]["media"], "iso_a3_297x420mm");  // the saved preference
  const std::string waiting_id = (*waiting_job)["id"];
  EXPECT_EQ(Do("POST", "/api/jobs/" + waiting_id + "/cancel", false).body, "{\"state\":\"canceled\"}\n");
  httpclient::Response again = Do("POST", "/api/jobs/" + waiting_id + "/cancel", false);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "operation conflicts with current state\n");

  // Titles both databases store alike.
  EXPECT_EQ(Do("POST", "/api/jobs?printer=" + raw + "&title=%C3%28", false, "%PDF", "application/pdf").body,
            "invalid title\n");
}

TEST_P(PrintingAPI, OversizedUploadsLeaveNothingBehind) {
  // Paused, so the one accepted document stays in the spool to be counted.
  const std::string raw = AddPrinter(R"({"name":"Raw","uri":"socket://127.0.0.1:9","formats":["application/pdf"],)"
                                     R"("paused":true})");
  ASSERT_EQ(Do("PUT", "/api/printers/" + raw + "/access", true, R"({"public":true})").status, 200);
  // The spool may already hold the document of the job from SetUp, so later listings are compared
  // with this one and not with an empty set.
  const std::set<std::string> before = Files(spool_);
  // Ends after a header line without the blank line; each upload adds its own framing header and
  // closes the head.
  const std::string head = "POST /api/jobs?printer=" + raw + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nCookie: " + UserCookie() + "\r\nContent-Type: application/pdf\r\n";

  // Declared too long: refused before a byte of the body is sent.
  EXPECT_EQ(RawUpload(port_, head + "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n", -1),
            "HTTP/1.1 413 Request Entity Too Large");
  // Chunked past the limit: cut there.
  EXPECT_EQ(RawUpload(port_, head + "Transfer-Encoding: chunked\r\n\r\n", kLimit + (2 << 20)),
            "HTTP/1.1 413 Request Entity Too Large");
  // What the cut upload had written must be gone by the time its answer has been read.
  EXPECT_EQ(Files(spool_), before);
  // Exactly at the limit is taken.
  EXPECT_EQ(RawUpload(port_, head + "Transfer-Encoding: chunked\r\n\r\n", kLimit), "HTTP/1.1 201 Created");
  EXPECT_EQ(Files(spool_).size(), before.size() + 1);
}

// Rules by user and by group against a real domain controller: the daemon
// runs in its network namespace. bob is a direct member of the allowed
// group; erin reaches "Печать" through a nested group.
TEST(PrintingAPIDirectory, RulesByUserAndGroup) {
  peers::SambaDC* dc = nullptr;
  ZV_REQUIRE_SAMBA_DC(dc);
  TempDir dir;
  const std::string domain_config = WriteDomainConfig(*dc, dir.path);
  // Kept until the end of the test: loopback is separate in each network namespace, so the daemon
  // and the client must both be inside.
  auto inside = dc->Enter();
  ASSERT_TRUE(inside) << inside.error().message();
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start(kBinary,
                           {"-preload-ppds=false", "-listen", "127.0.0.1:0", "-data", dir.path + "/data",
                            "-domain-config", domain_config},
                           Env()));
  ASSERT_TRUE(daemon.WaitForOutput("Zivudez listening")) << daemon.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(ListeningPort(daemon.Output()));
  httpclient::Client client({});
  auto call = [&](const std::string& method, const std::string& path, const std::string& credential,
                  const std::string& body = "", const std::string& type = "") {
    httpclient::Request req;
    req.method = method;
    req.url = base + path;
    // A bearer token goes into Authorization, any other text is taken as a cookie, and an empty
    // credential sends neither, as for the login.
    if (base::HasPrefix(credential, "Bearer ")) {
      req.headers.Add("Authorization", credential);
    } else if (!credential.empty()) {
      req.headers.Add("Cookie", credential);
    }
    if (!type.empty()) req.headers.Add("Content-Type", type);
    if (method == "PUT" || method == "POST") req.body = body;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto resp = client.Do(ctx, req);
    cancel();
    EXPECT_TRUE(resp) << method << " " << path << ": " << resp.error().message();
    return resp ? *resp : httpclient::Response{};
  };
  const std::string admin = "Bearer " + kToken;
  // Adds a paused printer, so jobs sent to it stay put, and then sets its access rule.
  auto add = [&](const std::string& name, const std::string& rule) {
    auto r = call("POST", "/api/printers", admin,
                  R"({"name":")" + name +
                      R"(","uri":"socket://127.0.0.1:9","formats":["application/pdf"],"paused":true})");
    auto parsed = base::ParseJSON(r.body);
    EXPECT_TRUE(parsed && parsed->contains("id")) << r.body;
    std::string id = parsed && parsed->contains("id") ? (*parsed)["id"].get<std::string>() : "";
    EXPECT_EQ(call("PUT", "/api/printers/" + id + "/access", admin, rule).status, 200) << rule;
    return id;
  };
  std::string upper_base;
  // The cast matters because toupper is undefined for negative char values. The rules below are
  // spelled in another case than the directory uses, so they match only if case is ignored, for
  // Cyrillic letters too.
  for (char c : dc->base_dn()) upper_base += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string by_user = add("by-user", R"({"users":["BOB@ZIVTEST.LAN"]})");
  const std::string by_group = add("by-group", R"({"groups":["cn=ПЕЧАТЬ,CN=USERS,)" + upper_base + R"("]})");
  const std::string closed = add("closed", R"({"users":["nobody@zivtest.lan"]})");
  EXPECT_EQ(call("PUT", "/api/printers/" + closed + "/access", admin, R"({"groups":["not a dn"]})").body,
            "нужен полный DN группы\n");

  auto login = [&](const std::string& user) {
    base::Json body = base::Json::object();
    body["username"] = user;
    body["password"] = dc->User(user).password;
    auto r = call("POST", "/api/session", "", base::EncodeJSONCompact(body));
    EXPECT_EQ(r.status, 200) << user << ": " << r.body;
    std::string set = r.headers.Get("Set-Cookie");
    // Keeps what stands before the first semicolon, the name=value pair a client sends back, and
    // drops the cookie's attributes.
    return set.substr(0, set.find(';'));
  };
  const std::string bob = login("bob"), erin = login("erin");
  auto names = [&](const std::string& who) {
    std::vector<std::string> out;
    auto list = base::ParseJSON(call("GET", "/api/printers", who).body);
    if (list && list->is_array())
      for (auto& p : *list) out.push_back(p["name"]);
    return out;
  };
  EXPECT_EQ(names(bob), std::vector<std::string>{"by-user"});
  EXPECT_EQ(names(erin), std::vector<std::string>{"by-group"});
  // The administrator sees printers whatever their rules, in name order although by-user was added
  // first.
  EXPECT_EQ(names(admin), (std::vector<std::string>{"by-group", "by-user", "closed"}));
  for (const std::string& who : {bob, erin}) {
    auto refused = call("GET", "/api/printers/" + closed + "/preferences", who);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "printer not found\n");
  }
  // Uploading follows the same rule as listing: a printer open only to the group is missing for
  // bob.
  EXPECT_EQ(call("POST", "/api/jobs?printer=" + by_group, bob, "%PDF-1.4\n", "application/pdf").body,
            "printer not found\n");

  // bob's job is his alone.
  auto up = call("POST", "/api/jobs?printer=" + by_user, bob, "%PDF-1.4\n", "application/pdf");
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(call("GET", up.headers.Get("Location"), bob).status, 200);
  EXPECT_EQ(call("GET", up.headers.Get("Location"), erin).body, "job not found\n");
  EXPECT_EQ(call("GET", "/api/jobs", erin).body, "[]\n");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Output();
}

// The names replace the index in the test name, as in
// Stores/PrintingAPI.OversizedUploadsLeaveNothingBehind/SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, PrintingAPI, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace zivudez::e2e
