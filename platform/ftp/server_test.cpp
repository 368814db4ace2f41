// The engine over loopback with a small client of the test's own: the
// command reader, refusals, passive data, ABOR, time-outs, stop and the
// session cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/ftp/command.h"
#include "platform/ftp/fixture.h"

namespace zivudez::ftp {
namespace {

using namespace std::literals;
using testing::TestDriver;
using testing::TestServer;

TEST(CommandReader, Lines) {
  struct Case {
    std::string input;
    std::vector<std::string> verbs;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"USER device\r\n", {"USER"}, {"device"}},
      {"noop\nPASS a b  c\r\n", {"NOOP", "PASS"}, {"", "a b  c"}},
      {"\xff\xf4\xff\xf2" "ABOR\r\n", {"ABOR"}, {""}},           // Telnet IP, DM before ABOR
      {"STOR a\xff\xff" "b\r\n", {"STOR"}, {"a\xff" "b"}},        // IAC IAC is one 0xFF
      {"\xff\xfb\x01SYST\r\n", {"SYST"}, {""}},                   // IAC WILL x
      {"US3R x\r\n", {""}, {"x"}},                                 // not a verb
      {"STOR a\0b\r\n"s, {""}, {"a\0b"s}},                          // NUL: refused
      {"\r\n", {""}, {""}},
  };
  for (const auto& c : cases) {
    CommandReader reader;
    reader.Feed(c.input);
    for (size_t i = 0; i < c.verbs.size(); ++i) {
      ASSERT_EQ(reader.state(), CommandReader::State::kReady) << c.input;
      Command cmd = reader.Take();
      EXPECT_EQ(cmd.verb, c.verbs[i]) << c.input;
      EXPECT_EQ(cmd.arg, c.args[i]) << c.input;
    }
    EXPECT_EQ(reader.state(), CommandReader::State::kNeedMore) << c.input;
  }
}

TEST(CommandReader, LineLimit) {
  CommandReader fits;
  fits.Feed("USER " + std::string(CommandReader::kMaxLine - 7, 'a') + "\r\n");  // 8192 bytes with CRLF
  EXPECT_EQ(fits.state(), CommandReader::State::kReady);

  CommandReader over;
  over.Feed("USER " + std::string(CommandReader::kMaxLine - 6, 'a') + "\r\n");
  EXPECT_EQ(over.state(), CommandReader::State::kTooLong);

  CommandReader endless;  // no line end at all
  for (int i = 0; i < 3; ++i) endless.Feed(std::string(4096, 'x'));
  EXPECT_EQ(endless.state(), CommandReader::State::kTooLong);
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A minimal FTP client over net streams.
class Client {
 public:
  static std::unique_ptr<Client> Connect(const std::string& address, const std::string& from = "") {
    auto stream = from.empty() ? net::Dialer{}.DialTCP(base::Background(), address) : DialFrom(from, address);
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      return nullptr;
    }
    auto c = std::make_unique<Client>();
    c->stream_ = std::move(*stream);
    c->stream_->SetDeadline(base::Clock::now() + 60s);
    return c;
  }

  static base::Result<std::unique_ptr<net::Stream>> DialFrom(const std::string& from, const std::string& address) {
    size_t colon = address.rfind(':');
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      int err = errno;
      ::close(fd);
      return base::Error::New(std::string("connect: ") + std::strerror(err));
    }
    return net::NewFdStream(fd);
  }

  // The next reply: its code and its last line's text (all lines for
  // multi-line replies).
  std::pair<int, std::string> Read() {
    std::string all;
    while (true) {
      std::string line = ReadLine();
      if (line.empty()) return {0, all};
      all += line;
      if (line.size() >= 4 && std::isdigit(line[0]) && line[3] == ' ') return {std::stoi(line.substr(0, 3)), all};
    }
  }
  std::pair<int, std::string> Cmd(const std::string& line) {
    EXPECT_TRUE(stream_->WriteAll(line + "\r\n")) << line;
    return Read();
  }
  int Code(const std::string& line) { return Cmd(line).first; }

  void StartTLS(const std::string& ca_file) {
    ASSERT_EQ(Code("AUTH TLS"), 234);
    net::TLSClientConfig config;
    config.server_name = "127.0.0.1";
    config.ca_files = {ca_file};
    config.no_system_store = true;
    auto tls = net::TLSClientHandshake(config, std::move(stream_), base::Background(), base::Clock::now() + 60s);
    ASSERT_TRUE(tls) << tls.error().message();
    stream_ = std::move(*tls);
    stream_->SetDeadline(base::Clock::now() + 60s);
  }

  void SignIn() {
    ASSERT_EQ(Code("USER device"), 331);
    ASSERT_EQ(Code("PASS secret"), 230);
  }

  // EPSV: the data port.
  std::string Passive() {
    auto [code, text] = Cmd("EPSV");
    EXPECT_EQ(code, 229) << text;
    size_t a = text.find("|||");
    return text.substr(a + 3, text.find('|', a + 3) - a - 3);
  }

  net::Stream& stream() { return *stream_; }

  // True when the server closed the connection (EOF or reset).
  bool AtEOF() {
    char c;
    auto n = stream_->Read(&c, 1);
    return !n || *n == 0;
  }

 private:
  std::string ReadLine() {
    std::string line;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[4096];
      auto n = stream_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) return "";
      buf_.append(tmp, *n);
    }
  }

  std::unique_ptr<net::Stream> stream_;
  std::string buf_;
};

class EngineTest : public testing::FTPTest {
 protected:
  // A client that has been greeted and signed in.
  std::unique_ptr<Client> SignedIn(TestServer& server) {
    auto c = Client::Connect(server.address());
    if (!c) return nullptr;
    EXPECT_EQ(c->Read().first, 220);
    c->SignIn();
    return c;
  }

  // EPSV, then STOR `name` with `content` over a data connection to `host`.
  void Upload(Client& c, const std::string& host, const std::string& name, const std::string& content) {
    auto data = net::Dialer{}.DialTCP(base::Background(), host + ":" + c.Passive());
    ASSERT_TRUE(data);
    EXPECT_EQ(c.Code("STOR " + name), 150);
    ASSERT_TRUE((*data)->WriteAll(content));
    (*data)->Close();
    EXPECT_EQ(c.Read().first, 226);
    EXPECT_EQ(Stored(name), content);
  }
};

TEST_F(EngineTest, MandatoryTLSRefusals) {
  TestServer server(driver_);
  ASSERT_EQ(server.error(), "");
  auto c = Client::Connect(server.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Read().first, 220);
  EXPECT_EQ(c->Code("USER device"), 530);  // before AUTH
  EXPECT_EQ(c->Code("PASS secret"), 530);
  EXPECT_EQ(c->Code("PBSZ 0"), 503);
  EXPECT_EQ(c->Code("STOR x"), 530);  // not signed in
  EXPECT_EQ(c->Code("AUTH KERBEROS_V4"), 504);
  c->StartTLS(ca_->cert_file());
  c->SignIn();
  EXPECT_EQ(c->Code("CCC"), 534);
  for (const char* refused : {"PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|1025|", "SITE CHMOD 600 x", "STAT",
                              "MFMT 20240101000000 x", "STOU", "HELP"}) {
    EXPECT_EQ(c->Cmd(refused).first / 100, 5) << refused;
  }
  EXPECT_EQ(c->Code("PBSZ 0"), 200);
  // Store, append and retrieve with a restart marker: the driver refuses.
  EXPECT_EQ(c->Code("PROT P"), 200);
  for (const char* cmd : {"STOR a", "APPE a", "RETR a"}) {
    c->Passive();
    EXPECT_EQ(c->Code("REST 10"), 350);
    EXPECT_EQ(c->Code(cmd), 550) << cmd;
  }
  EXPECT_EQ(c->Code("PWD"), 257);
  EXPECT_EQ(c->Code("CWD /"), 250);
  EXPECT_EQ(c->Code("CWD sub"), 550);
  EXPECT_EQ(c->Code("CDUP"), 250);
  EXPECT_EQ(c->Code("MKD /"), 257);
  EXPECT_EQ(c->Code("MKD sub"), 550);
  EXPECT_EQ(c->Code("SIZE nothing"), 550);
  EXPECT_EQ(c->Code("TYPE A"), 200);
  EXPECT_EQ(c->Code("TYPE E"), 504);
  EXPECT_EQ(c->Code("MODE S"), 200);
  EXPECT_EQ(c->Code("STRU F"), 200);
  EXPECT_EQ(c->Code("ALLO 100"), 202);
  EXPECT_EQ(c->Code("ABOR"), 225);
  auto feat = c->Cmd("FEAT");
  EXPECT_EQ(feat.first, 211);
  EXPECT_NE(feat.second.find(" AUTH TLS\r\n"), std::string::npos) << feat.second;
  auto mlst = c->Cmd("MLST");
  EXPECT_EQ(mlst.first, 250);
  EXPECT_NE(mlst.second.find(" type=dir;"), std::string::npos) << mlst.second;
  EXPECT_EQ(c->Code("QUIT"), 221);
}

// Which commands answer before sign-in, which wait for it and which are not
// served at all; and what a command leaves to the next: a REST marker lasts
// through the commands that prepare its transfer, RNFR only to the next one.
TEST_F(EngineTest, CommandSetAndTheStateCarriedOver) {
  driver_.SetSettings(Plain());
  TestServer server(driver_);
  auto c = Client::Connect(server.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Read().first, 220);
  const std::pair<const char*, int> before_sign_in[] = {
      {"NOOP", 200}, {"SYST", 215}, {"FEAT", 211}, {"OPTS UTF8 ON", 200}, {"CCC", 534}, {"ABOR", 225},
      {"PORT 127,0,0,1,4,1", 502}, {"EPRT |1|127.0.0.1|1025|", 502}, {"LPRT 4,4,127,0,0,1,2,4,1", 502},
      {"STOU", 502}, {"SITE CHMOD 600 x", 502}, {"STAT", 502}, {"MFMT 20240101000000 x", 502},
      {"MFCT 20240101000000 x", 502}, {"MFF modify=20240101000000; x", 502}, {"HELP", 502},
  };
  for (auto [line, code] : before_sign_in) EXPECT_EQ(c->Code(line), code) << line;
  for (const char* verb : {"TYPE", "MODE", "STRU", "ALLO", "PWD",  "XPWD", "CWD",  "CDUP", "XCUP", "MKD",
                           "XMKD", "RMD",  "XRMD", "PASV", "EPSV", "REST", "STOR", "APPE", "RETR", "LIST",
                           "NLST", "MLSD", "MLST", "SIZE", "MDTM", "RNFR", "RNTO", "DELE"}) {
    EXPECT_EQ(c->Code(std::string(verb) + " x"), 530) << verb;
  }
  c->SignIn();

  // The test driver refuses a store at an offset: 550 shows the marker held.
  EXPECT_EQ(c->Code("REST 10"), 350);
  EXPECT_EQ(c->Code("TYPE I"), 200);
  c->Passive();
  EXPECT_EQ(c->Code("STOR kept.pdf"), 550);
  EXPECT_EQ(c->Code("REST 10"), 350);
  EXPECT_EQ(c->Code("NOOP"), 200);
  Upload(*c, "127.0.0.1", "scan.pdf", "%PDF-1.7");

  EXPECT_EQ(c->Code("RNFR scan.pdf"), 350);
  EXPECT_EQ(c->Code("NOOP"), 200);
  EXPECT_EQ(c->Code("RNTO final.pdf"), 503);
  EXPECT_EQ(Stored("scan.pdf"), "%PDF-1.7");
}

TEST_F(EngineTest, TLSUnavailableIsRefusedAndNotAdvertised) {
  driver_.SetTLS(nullptr);
  driver_.SetSettings(Plain());
  TestServer server(driver_);
  auto c = Client::Connect(server.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Read().first, 220);
  auto feat = c->Cmd("FEAT");
  EXPECT_EQ(feat.second.find("AUTH"), std::string::npos) << feat.second;
  auto auth = c->Cmd("AUTH TLS");
  EXPECT_EQ(auth.first, 431);
  EXPECT_NE(auth.second.find("TLS unavailable"), std::string::npos);
}

TEST_F(EngineTest, PlainUploadAndPassiveAddress) {
  Settings s = Plain();
  s.passive_address = "192.0.2.7";
  driver_.SetSettings(s);
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  auto pasv = c->Cmd("PASV");
  EXPECT_EQ(pasv.first, 227);
  EXPECT_NE(pasv.second.find("(192,0,2,7,"), std::string::npos) << pasv.second;
  // The data connection goes to the real address and the announced port.
  size_t open = pasv.second.find('(');
  std::vector<int> nums;
  std::stringstream ss(pasv.second.substr(open + 1));
  for (std::string part; std::getline(ss, part, ',');) nums.push_back(std::stoi(part));
  ASSERT_EQ(nums.size(), 6u);
  std::string port = std::to_string(nums[4] * 256 + nums[5]);

  auto data = net::Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + port);
  ASSERT_TRUE(data);
  EXPECT_EQ(c->Code("STOR scan.pdf"), 150);
  ASSERT_TRUE((*data)->WriteAll("%PDF-1.7 plain"));
  (*data)->Close();
  EXPECT_EQ(c->Read().first, 226);
  EXPECT_EQ(Stored("scan.pdf"), "%PDF-1.7 plain");
  auto size = c->Cmd("SIZE scan.pdf");
  EXPECT_EQ(size.first, 213);
  EXPECT_NE(size.second.find("14"), std::string::npos);
  EXPECT_EQ(c->Code("MDTM scan.pdf"), 213);
  EXPECT_EQ(c->Code("RNTO x"), 503);
  EXPECT_EQ(c->Code("RNFR scan.pdf"), 350);
  EXPECT_EQ(c->Code("RNTO final.pdf"), 250);
  EXPECT_EQ(Stored("final.pdf"), "%PDF-1.7 plain");
  EXPECT_EQ(c->Code("DELE final.pdf"), 250);
  EXPECT_EQ(c->Code("DELE final.pdf"), 550);
  EXPECT_EQ(c->Code("STOR no-pasv"), 425);

  // A listing is empty and the data connection ends.
  std::string lport = c->Passive();
  auto ldata = net::Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + lport);
  ASSERT_TRUE(ldata);
  EXPECT_EQ(c->Code("MLSD"), 150);
  char tmp[16];
  (*ldata)->SetDeadline(base::Clock::now() + 60s);
  auto n = (*ldata)->Read(tmp, sizeof tmp);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  (*ldata)->Close();
  EXPECT_EQ(c->Read().first, 226);
}

// On IPv6 PASV has no address to announce; EPSV serves.
TEST_F(EngineTest, IPv6UsesEPSV) {
  driver_.SetSettings(Plain());
  TestServer server(driver_, {}, "[::1]");
  if (!server.error().empty()) ZV_CANNOT_RUN("no IPv6 loopback: " + server.error());
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  auto pasv = c->Cmd("PASV");
  EXPECT_EQ(pasv.first, 425);
  EXPECT_NE(pasv.second.find("EPSV"), std::string::npos) << pasv.second;
  EXPECT_EQ(c->Code("EPSV 1"), 522);
  Upload(*c, "[::1]", "v6.pdf", "over IPv6");
}

// Data connections from any address but the client's are closed unserved.
TEST_F(EngineTest, ForeignDataConnectionIsClosed) {
  driver_.SetSettings(Plain());
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  std::string port = c->Passive();
  auto intruder = Client::DialFrom("127.0.0.2", "127.0.0.1:" + port);
  ASSERT_TRUE(intruder) << intruder.error().message();
  EXPECT_EQ(c->Code("STOR scan.pdf"), 150);
  (*intruder)->SetDeadline(base::Clock::now() + 10s);
  char tmp[8];
  auto n = (*intruder)->Read(tmp, sizeof tmp);
  EXPECT_TRUE(!n || *n == 0);  // closed, nothing served
  auto own = net::Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + port);
  ASSERT_TRUE(own);
  ASSERT_TRUE((*own)->WriteAll("own data"));
  (*own)->Close();
  EXPECT_EQ(c->Read().first, 226);
  EXPECT_EQ(Stored("scan.pdf"), "own data");
}

TEST_F(EngineTest, AbortDuringSlowUpload) {
  driver_.SetSettings(Plain());
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  std::string port = c->Passive();
  auto data = net::Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + port);
  ASSERT_TRUE(data);
  EXPECT_EQ(c->Code("STOR slow.pdf"), 150);
  ASSERT_TRUE((*data)->WriteAll("first bytes"));
  ASSERT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.writes() >= 1; }));
  // Telnet IP and Synch before ABOR, as some clients send it.
  ASSERT_TRUE(c->stream().WriteAll("\xff\xf4\xff\xf2" "ABOR\r\n"));
  auto first = c->Read();
  EXPECT_EQ(first.first, 426) << first.second;
  EXPECT_EQ(c->Read().first, 226);
  ASSERT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.closed() >= 1; }));
  auto errors = driver_.TransferErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "transfer aborted");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("in/slow.pdf")));
  EXPECT_EQ(c->Code("NOOP"), 200);  // the session goes on
}

TEST_F(EngineTest, StoreUnderPROTCFailsWithTheDriversText) {
  driver_.SetSettings(Settings{});
  TestServer server(driver_);
  auto c = Client::Connect(server.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Read().first, 220);
  c->StartTLS(ca_->cert_file());
  c->SignIn();
  EXPECT_EQ(c->Code("PBSZ 0"), 200);
  EXPECT_EQ(c->Code("PROT C"), 200);
  c->Passive();
  auto stor = c->Cmd("STOR x.pdf");
  EXPECT_EQ(stor.first, 550);
  EXPECT_NE(stor.second.find("PROT P required"), std::string::npos) << stor.second;
  // Listings too need PROT P in a TLS session.
  c->Passive();
  EXPECT_EQ(c->Code("LIST"), 521);
}

TEST_F(EngineTest, IdleTimeoutEndsTheSession) {
  Settings s = Plain();
  s.idle_timeout = 300ms;
  driver_.SetSettings(s);
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  auto start = base::Clock::now();
  EXPECT_EQ(c->Read().first, 421);
  EXPECT_TRUE(c->AtEOF());
  EXPECT_LT(base::Clock::now() - start, 20s);
  EXPECT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.disconnected() == 1; }));
}

TEST_F(EngineTest, HandshakeAndLineLimits) {
  Settings s;
  s.handshake_timeout = 300ms;
  driver_.SetSettings(s);
  TestServer server(driver_);
  // AUTH TLS and then silence: the handshake's deadline ends the session.
  auto silent = Client::Connect(server.address());
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->Read().first, 220);
  EXPECT_EQ(silent->Code("AUTH TLS"), 234);
  EXPECT_TRUE(silent->AtEOF());
  // A command line over 8 KiB ends the session with 500.
  auto longline = Client::Connect(server.address());
  ASSERT_TRUE(longline);
  EXPECT_EQ(longline->Read().first, 220);
  EXPECT_EQ(longline->Code("USER " + std::string(9000, 'a')), 500);
  EXPECT_TRUE(longline->AtEOF());
  EXPECT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.disconnected() == 2; }));
}

// A refusal at connection is answered 421 and ends the connection; the
// driver still hears of its end.
TEST_F(EngineTest, RefusedAtConnection) {
  driver_.SetSettings(Plain());
  driver_.SetRefusal("network not\r\nallowed");
  TestServer server(driver_);
  auto c = Client::Connect(server.address());
  ASSERT_TRUE(c);
  auto greeting = c->Read();
  EXPECT_EQ(greeting.first, 421);
  EXPECT_EQ(greeting.second, "421 network not  allowed\r\n");  // one line, whatever the driver said
  EXPECT_TRUE(c->AtEOF());
  EXPECT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.disconnected() == 1; }));
}

// Passive ports come from the range; when every one is taken PASV fails
// and the session goes on.
TEST_F(EngineTest, PassivePortRange) {
  auto held = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(held);
  std::string held_address = net::SocketAddress(*held);
  int port = std::stoi(held_address.substr(held_address.rfind(':') + 1));
  Settings s = Plain();
  s.passive_port_min = s.passive_port_max = port;
  driver_.SetSettings(s);
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Code("EPSV"), 425);
  ::close(*held);
  EXPECT_EQ(c->Passive(), std::to_string(port));
}

// A passive port whose data connection has not come in time is closed,
// and a transfer command after that asks for a new one; a data
// connection that came in time keeps its port however late the command.
// FEAT offers resumption only when the settings say the files allow it.
TEST_F(EngineTest, PassivePortsExpireAndFeaturesFollowTheSettings) {
  Settings s = Plain();
  s.passive_timeout = 100ms;
  driver_.SetSettings(s);
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  const std::string port = c->Passive();
  // The port is free again once another socket can bind it.
  const auto deadline = base::Clock::now() + 60s;
  while (true) {
    auto probe = net::ListenTCP("127.0.0.1:" + port);
    if (probe) {
      ::close(*probe);
      break;
    }
    ASSERT_LT(base::Clock::now(), deadline) << "passive port " << port << " still held";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(c->Code("STOR late.pdf"), 425);

  auto data = net::Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + c->Passive());
  ASSERT_TRUE(data);
  const auto dialed = base::Clock::now();
  while (base::Clock::now() < dialed + 3 * s.passive_timeout) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->Code("STOR kept.pdf"), 150);
  ASSERT_TRUE((*data)->WriteAll("came in time"));
  (*data)->Close();
  EXPECT_EQ(c->Read().first, 226);
  EXPECT_EQ(Stored("kept.pdf"), "came in time");

  EXPECT_NE(c->Cmd("FEAT").second.find(" REST STREAM\r\n"), std::string::npos);
  s.resume = false;
  driver_.SetSettings(s);
  auto feat = c->Cmd("FEAT").second;
  EXPECT_EQ(feat.find("REST"), std::string::npos) << feat;
  EXPECT_NE(feat.find(" SIZE\r\n"), std::string::npos) << feat;
}

// A callback that throws ends its own session only.
TEST_F(EngineTest, ExceptionEndsOnlyItsSession) {
  driver_.SetSettings(Plain());
  TestServer server(driver_);
  driver_.SetAuthHook([] { throw std::runtime_error("driver bug"); });
  auto c = Client::Connect(server.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Read().first, 220);
  EXPECT_EQ(c->Code("USER device"), 331);
  EXPECT_EQ(c->Code("PASS secret"), 0);  // closed
  EXPECT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.disconnected() == 1; }));
  driver_.SetAuthHook(nullptr);
  auto next = SignedIn(server);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Code("NOOP"), 200);
}

// A data connection that never comes fails the store within the data
// time-out, and the driver hears of it.
TEST_F(EngineTest, DataTimeout) {
  Settings s = Plain();
  s.data_timeout = 300ms;
  driver_.SetSettings(s);
  TestServer server(driver_);
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  c->Passive();
  EXPECT_EQ(c->Code("STOR never.pdf"), 150);
  EXPECT_EQ(c->Read().first, 425);
  ASSERT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.closed() == 1; }));
  EXPECT_EQ(driver_.TransferErrors().size(), 1u);
  EXPECT_EQ(Stored("never.pdf"), "<missing>");
  EXPECT_EQ(c->Code("NOOP"), 200);
}

// Stop during uploads returns once every session has been reported gone.
TEST_F(EngineTest, StopDuringUploads) {
  driver_.SetSettings(Plain());
  auto server = std::make_unique<TestServer>(driver_);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<net::Stream>> data;
  for (int i = 0; i < 3; ++i) {
    auto c = SignedIn(*server);
    ASSERT_TRUE(c);
    auto d = net::Dialer{}.DialTCP(base::Background(), "127.0.0.1:" + c->Passive());
    ASSERT_TRUE(d);
    EXPECT_EQ(c->Code("STOR part" + std::to_string(i)), 150);
    ASSERT_TRUE((*d)->WriteAll("some"));
    clients.push_back(std::move(c));
    data.push_back(std::move(*d));
  }
  ASSERT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.writes() >= 3; }));
  // Two more connections that never sign in.
  auto idle1 = Client::Connect(server->address());
  auto idle2 = Client::Connect(server->address());
  ASSERT_TRUE(driver_.WaitFor([](const TestDriver& d) { return d.connected() == 5; }));
  server->server().Stop();
  EXPECT_EQ(driver_.disconnected(), 5);
  EXPECT_EQ(driver_.closed(), 3);
  EXPECT_EQ(driver_.TransferErrors().size(), 3u);
  EXPECT_EQ(server->server().Sessions(), 0u);
  for (auto& c : clients) {
    while (true) {  // whatever was said last, the connection ends
      auto r = c->Read();
      if (r.first == 0) break;
    }
  }
  EXPECT_EQ(server->server().Serve().error().message(), ErrServerClosed.message());
}

// Floods that cannot keep a device out: connections that stay idle, and
// connections that stop halfway, in a command line or in the TLS handshake
// after AUTH TLS. Each is dealt with (greeted, or closed to make room), and
// the device is then served, within its client's own deadlines, with
// sessions and threads within the cap.
TEST_F(EngineTest, FloodsDoNotKeepADeviceOut) {
  driver_.SetSettings(Plain());
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const struct {
    std::string file;
    std::function<std::string(int)> opening;  // what connection i sends
  } floods[] = {
      {"idle.pdf", [](int) { return std::string(); }},
      {"half.pdf", [&](int i) { return i % 2 == 0 ? std::string("USER dev") : "AUTH TLS\r\n" + half_hello; }},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.file);
    TestServer server(driver_);
    const size_t threads_before = ThreadCount();
    std::vector<std::unique_ptr<net::Stream>> waiting;
    for (int i = 0; i < 2000; ++i) {
      auto s = Client::DialFrom("127.0.0.2", server.address());
      ASSERT_TRUE(s) << i << ": " << s.error().message();
      const std::string opening = flood.opening(i);
      if (!opening.empty()) {
        ASSERT_TRUE((*s)->WriteAll(opening));
      }
      waiting.push_back(std::move(*s));
    }
    for (auto& s : waiting) {
      s->SetReadDeadline(base::Clock::now() + 30s);
      char first;
      auto n = s->Read(&first, 1);
      ASSERT_TRUE(n || !n.error().Is(net::ErrIOTimeout));
    }
    auto c = SignedIn(server);
    ASSERT_TRUE(c);
    Upload(*c, "127.0.0.1", flood.file, "device scan");
    EXPECT_LE(server.server().Sessions(), ServerOptions{}.max_sessions);
    EXPECT_LE(ThreadCount(), threads_before + ServerOptions{}.max_sessions + 16);
  }
}

// A driver that admits only as many sessions as the cap: each newcomer is
// greeted only once the session closed for it has been reported gone, so
// the driver never refuses the device.
TEST_F(EngineTest, CapMatchesADriversAdmissionLimit) {
  driver_.SetSettings(Plain());
  driver_.SetAdmissionLimit(4);
  ServerOptions options;
  options.max_sessions = 4;
  TestServer server(driver_, options);
  std::vector<std::unique_ptr<net::Stream>> idle;
  for (int i = 0; i < 50; ++i) {
    auto s = Client::DialFrom("127.0.0.2", server.address());
    ASSERT_TRUE(s) << s.error().message();
    idle.push_back(std::move(*s));
  }
  auto c = SignedIn(server);
  ASSERT_TRUE(c);
  Upload(*c, "127.0.0.1", "limited.pdf", "within the limit");
}

// A device that has connected from one address and not yet signed in
// stays in through a flood from another: at the cap the flood closes its
// own oldest sessions, and with a share per address it does so sooner; a
// crowd of addresses with one waiting session each closes those of its
// own network, not the device's, the oldest one waiting.
TEST_F(EngineTest, AFloodPushesOutNoOtherAddress) {
  driver_.SetSettings(Plain());
  const struct {
    std::string name;
    size_t share;
    std::function<std::string(int)> source;  // of flood connection i
  } cases[] = {
      {"one address", 0, [](int) { return std::string("127.0.0.2"); }},
      {"one address beyond its share", 2, [](int) { return std::string("127.0.0.2"); }},
      {"a crowd of one network", 0, [](int i) { return "127.0.3." + std::to_string(1 + i); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_sessions = 8;
    options.max_waiting_per_address = c.share;
    TestServer server(driver_, options);
    auto device = Client::Connect(server.address(), "127.0.0.1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->Read().first, 220);
    std::vector<std::unique_ptr<net::Stream>> flood;
    for (int i = 0; i < 50; ++i) {
      auto s = Client::DialFrom(c.source(i), server.address());
      ASSERT_TRUE(s) << s.error().message();
      (*s)->SetReadDeadline(base::Clock::now() + 30s);
      char first;
      ASSERT_TRUE((*s)->Read(&first, 1)) << i;  // greeted, or closed to make room
      flood.push_back(std::move(*s));
    }
    device->SignIn();
    Upload(*device, "127.0.0.1", "device-" + std::to_string(&c - cases) + ".pdf", "kept in");
  }
}

// With every session signed in, a further connection is refused; the
// sessions themselves carry on.
TEST_F(EngineTest, CapRefusesWhenAllSignedIn) {
  driver_.SetSettings(Plain());
  ServerOptions options;
  options.max_sessions = 2;
  TestServer server(driver_, options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = SignedIn(server);
    ASSERT_TRUE(c);
    clients.push_back(std::move(c));
  }
  auto third = Client::Connect(server.address());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Read().first, 421);
  EXPECT_EQ(clients[0]->Code("NOOP"), 200);
  // An unsigned session is the one that makes room.
  clients.pop_back();
  auto deadline = base::Clock::now() + 60s;
  while (server.server().Sessions() > 1 && base::Clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(server.server().Sessions(), 1u);
  auto waiting = Client::Connect(server.address());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->Read().first, 220);
  auto newest = Client::Connect(server.address());
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Read().first, 220);
  EXPECT_EQ(waiting->Read().first, 421);  // closed to make room
  EXPECT_EQ(clients[0]->Code("NOOP"), 200);
}

}  // namespace
}  // namespace zivudez::ftp
