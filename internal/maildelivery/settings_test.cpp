// The settings record, the key file, the sealed password and the two
// tests of every mail path; and the notice checks made before any
// connection.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/maildelivery/maildelivery_test_util.h"
#include "platform/base/strings.h"
#include "platform/net/dial.h"

namespace zivudez::maildelivery {
namespace {

using testing::MailFixture;
using testing::WriteFile;

TEST(SMTPKey, CreatedOnceAndRefusedWhenBad) {
  peers::TempDir dir;
  // The store can be null because New only keeps the pointer, and nothing in this test reads or
  // saves settings.
  ASSERT_TRUE(New(dir.path(), nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("smtp.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir.File("smtp.key"), std::ios::binary);
  const std::string first((std::istreambuf_iterator<char>(in)), {});

  // A second start reads the same key: a value sealed by the first opens.
  auto one = New(dir.path(), nullptr);
  auto two = New(dir.path(), nullptr);
  ASSERT_TRUE(one && two);
  auto sealed = (*one)->seal("secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*(*two)->open(*sealed), "secret");
  std::ifstream again(dir.File("smtp.key"), std::ios::binary);
  // Two more starts must leave the file byte for byte as it was, since a new key would make every
  // stored password unreadable.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), first);

  // Each row prepares a key file and names the error New must give. The last row is wrong in both
  // length and mode and expects the length error, which fixes which fault is reported first.
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* want;
  } cases[] = {
      {"31 bytes", [](const std::string& p) { WriteFile(p, std::string(31, 'k')); }, "invalid SMTP encryption key"},
      {"33 bytes", [](const std::string& p) { WriteFile(p, std::string(33, 'k')); }, "invalid SMTP encryption key"},
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, "invalid SMTP encryption key"},
      {"mode 0640", [](const std::string& p) { WriteFile(p, std::string(32, 'k'), 0640); },
       "SMTP key requires private permissions"},
      {"31 bytes, mode 0640", [](const std::string& p) { WriteFile(p, std::string(31, 'k'), 0640); },
       "invalid SMTP encryption key"},
  };
  for (const auto& c : cases) {
    peers::TempDir data;
    c.make(data.File("smtp.key"));
    auto service = New(data.path(), nullptr);
    ASSERT_FALSE(service) << c.name;
    EXPECT_EQ(service.error().message(), c.want) << c.name;
    // The file is never repaired.
    EXPECT_TRUE(std::filesystem::exists(data.File("smtp.key")));
  }

  // A link to a good key is followed; a link to a shared one refused.
  peers::TempDir linked;
  // The target was made by the first start with mode 0600, so the link leads to a good key.
  std::filesystem::create_symlink(dir.File("smtp.key"), linked.File("smtp.key"));
  EXPECT_TRUE(New(linked.path(), nullptr));
  ::chmod(dir.File("smtp.key").c_str(), 0644);
  // The same link worked a moment ago; only the target's mode has changed, so it is the target's
  // permissions that count, not the link's.
  auto shared = New(linked.path(), nullptr);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "SMTP key requires private permissions");
}

TEST(SMTPSettings, DefaultsWhenNothingStored) {
  MailFixture f;
  auto c = f.mail->Config(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  // Compares the whole text, so a renamed, added or reordered field fails here. No password field
  // may appear, only password_set, and an unset domain list is null, not an empty array. Port,
  // mode and size are the defaults Config fills in.
  EXPECT_EQ(base::EncodeJSONCompact(base::ToJson(*c)),
            R"({"enabled":false,"host":"","port":587,"mode":"starttls","from":"","username":"",)"
            R"("password_set":false,"allowed_domains":null,"max_mib":20})");
}

TEST(SMTPSettings, ValidationTable) {
  MailFixture f;
  // A complete, valid record. Most rows spoil a single field of it, so the message that comes back
  // belongs to that field.
  auto base_settings = [] {
    Config c = MailFixture::Settings(587);
    c.password.clear();
    return c;
  };
  // The disabled rows show which checks still apply with SMTP off: blank server, sender and
  // domains pass, but a bad mode or port does not. The password rows sit on either side of the
  // limit, 4096 accepted and 4097 refused.
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // "" : accepted
  } cases[] = {
      {"complete", [](Config&) {}, ""},
      {"mode TLS upper case", [](Config& c) { c.mode = "TLS"; }, "выберите TLS или STARTTLS"},
      {"mode empty", [](Config& c) { c.mode = ""; }, "выберите TLS или STARTTLS"},
      {"port 0", [](Config& c) { c.port = 0; }, "порт 1–65535, размер 1–20 МиБ"},
      {"port 65536", [](Config& c) { c.port = 65536; }, "порт 1–65535, размер 1–20 МиБ"},
      {"max 21", [](Config& c) { c.max_mib = 21; }, "порт 1–65535, размер 1–20 МиБ"},
      {"max 0", [](Config& c) { c.max_mib = 0; }, "порт 1–65535, размер 1–20 МиБ"},
      {"no host", [](Config& c) { c.host.clear(); }, "нужны SMTP-сервер, адрес отправителя и разрешённые домены"},
      {"sender with name", [](Config& c) { c.from = "Zivudez <zivudez@example.com>"; },
       "нужны SMTP-сервер, адрес отправителя и разрешённые домены"},
      {"no domains", [](Config& c) { c.domains.reset(); },
       "нужны SMTP-сервер, адрес отправителя и разрешённые домены"},
      {"empty domain list", [](Config& c) { c.domains = std::vector<std::string>{}; },
       "нужны SMTP-сервер, адрес отправителя и разрешённые домены"},
      {"disabled, empty", [](Config& c) { c = Config{}; c.mode = "starttls"; c.port = 587; c.max_mib = 20; }, ""},
      {"disabled, mode TLS", [](Config& c) { c = Config{}; c.mode = "TLS"; c.port = 587; c.max_mib = 20; },
       "выберите TLS или STARTTLS"},
      {"disabled, port 0", [](Config& c) { c = Config{}; c.mode = "tls"; c.max_mib = 20; },
       "порт 1–65535, размер 1–20 МиБ"},
      {"host with space", [](Config& c) { c.host = "mail example.com"; }, "неверный SMTP-сервер или пользователь"},
      {"host with slash", [](Config& c) { c.host = "mail.example.com/x"; }, "неверный SMTP-сервер или пользователь"},
      {"user with LF", [](Config& c) { c.username = "svc\nMAIL FROM"; }, "неверный SMTP-сервер или пользователь"},
      {"wildcard domain", [](Config& c) { c.domains = std::vector<std::string>{"*.example.com"}; },
       "нужны точные домены получателей без масок"},
      {"bare host domain", [](Config& c) { c.domains = std::vector<std::string>{"localhost"}; },
       "нужны точные домены получателей без масок"},
      {"domain with @", [](Config& c) { c.domains = std::vector<std::string>{"user@example.com"}; },
       "нужны точные домены получателей без масок"},
      {"empty domain", [](Config& c) { c.domains = std::vector<std::string>{"example.com", "  "}; },
       "нужны точные домены получателей без масок"},
      {"password 4097", [](Config& c) { c.password = std::string(4097, 'p'); }, "слишком длинный пароль"},
      {"password 4096", [](Config& c) { c.password = std::string(4096, 'p'); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so no change carries over to the next.
    Config settings = base_settings();
    c.change(settings);
    auto got = f.mail->Configure(base::Background(), settings);
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // The cause is checked as well as the text, because callers use it to tell a refused form from
    // a failed store.
    EXPECT_TRUE(got.error().Is(ErrInvalidSettings)) << c.name;
  }
}

TEST(SMTPSettings, DomainsNormalisedAndCompared) {
  MailFixture f;
  Config c = MailFixture::Settings(587);
  // Covers a tab, a no-break space and Cyrillic capitals, which trimming and lowering limited to
  // ASCII would miss. The last entry repeats the first once normalised.
  c.domains = std::vector<std::string>{"  Example.COM\t", "\u00a0ПОЧТА.Пример.РФ ", "example.com"};
  auto stored = f.mail->Configure(base::Background(), c);
  ASSERT_TRUE(stored) << stored.error().message();
  // Order and the duplicate survive: each entry is normalised, but the list is not sorted or
  // reduced.
  EXPECT_EQ(*stored->domains, (std::vector<std::string>{"example.com", "почта.пример.рф", "example.com"}));
  // Reads the record back from the store, so the normalised list must be what was saved and not
  // only what was returned.
  EXPECT_EQ(f.mail->Config(base::Background())->domains, stored->domains);

  // Domains are compared without regard to case but formats exactly, so "EXAMPLE.com" passes and
  // "application/PDF" fails. Sizes 20 and 21 lie on either side of the limit, and one unknown
  // format spoils a list with a good one.
  const struct {
    Request request;
    bool want;
  } cases[] = {
      {{"ivan@EXAMPLE.com", {"application/pdf"}, 1}, true},
      {{"иван@Почта.Пример.рф", {"image/png", "image/jpeg"}, 20}, true},
      {{"ivan@example.com", {"application/zip"}, 5}, true},
      {{"Ivan <ivan@example.com>", {"application/pdf"}, 1}, false},
      {{"ivan@other.example", {"application/pdf"}, 1}, false},
      {{"ivan@sub.example.com", {"application/pdf"}, 1}, false},
      {{"ivan@example.com", {"application/pdf"}, 0}, false},
      {{"ivan@example.com", {"application/pdf"}, 21}, false},
      {{"ivan@example.com", {}, 1}, false},
      {{"ivan@example.com", {"application/PDF"}, 1}, false},
      {{"ivan@example.com", {"application/pdf", "text/plain"}, 1}, false},
  };
  for (const auto& t : cases) EXPECT_EQ(f.mail->allowed(*stored, t.request), t.want) << t.request.recipient;
  // The upper bound comes from the settings passed in, not from a constant: under a limit of 4,
  // size 5 is refused and 4 passes.
  Config small = *stored;
  small.max_mib = 4;
  EXPECT_FALSE(f.mail->allowed(small, {"ivan@example.com", {"application/pdf"}, 5}));
  EXPECT_TRUE(f.mail->allowed(small, {"ivan@example.com", {"application/pdf"}, 4}));
}

TEST(SMTPSettings, PasswordSealedKeptAndReplaced) {
  MailFixture f;
  // Reads the record straight from the store, past the service, to show what is really saved.
  auto raw = [&] {
    base::Json j;
    EXPECT_TRUE(f.store->Setting(base::Background(), "smtp", &j));
    return j;
  };
  Config c = MailFixture::Settings(587);
  c.password.clear();
  f.Save(c);
  EXPECT_TRUE(raw()["ciphertext"].is_null()) << "no password given yet";
  EXPECT_FALSE(f.mail->Config(base::Background())->password_set);

  c.password = "correct horse";
  f.Save(c);
  const base::Json first = raw();
  const std::string text = base::EncodeJSONCompact(first);
  // Searches the whole encoded record, so the password may not turn up under any field.
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_FALSE(first["config"].contains("password"));
  EXPECT_TRUE(first["config"]["password_set"].get<bool>());
  std::string sealed;
  ASSERT_TRUE(base::Base64Decode(first["ciphertext"].get<std::string>(), &sealed));
  // A 12-byte nonce, the text and a 16-byte tag: "correct horse" has 13 bytes, so the sealed value
  // has 41.
  EXPECT_EQ(sealed.size(), 12 + c.password.size() + 16);
  EXPECT_EQ(*f.mail->open(sealed), "correct horse");

  // An empty password keeps the stored one; a new one replaces it.
  c.password.clear();
  auto kept = f.mail->Configure(base::Background(), c);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->password_set);
  EXPECT_TRUE(kept->password.empty());
  // The same bytes as before, so the stored value was carried over and not sealed again.
  EXPECT_EQ(raw()["ciphertext"], first["ciphertext"]);
  c.password = "battery staple";
  f.Save(c);
  std::string replaced;
  ASSERT_TRUE(base::Base64Decode(raw()["ciphertext"].get<std::string>(), &replaced));
  EXPECT_EQ(*f.mail->open(replaced), "battery staple");

  // A refused save stores nothing.
  c.mode = "none";
  c.password = "never stored";
  EXPECT_FALSE(f.mail->Configure(base::Background(), c));
  // The mode is the witness: had the refused save been written, it would read "none".
  EXPECT_EQ(raw()["config"]["mode"], "starttls");
}

TEST(SMTPSettings, OpenCases) {
  MailFixture f;
  EXPECT_EQ(*f.mail->open(""), "");
  // One byte short of the 12-byte nonce, so open refuses it with its own message before the cipher
  // is tried.
  auto short_value = f.mail->open(std::string(11, 'x'));
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().message(), "invalid encrypted SMTP credential");
  auto sealed = f.mail->seal("pw");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  // Flips one bit of the last byte, which belongs to the tag, so authentication must fail although
  // the length is right.
  damaged.back() ^= 1;
  EXPECT_FALSE(f.mail->open(damaged));
  // Twenty bytes pass the length check in open and leave 8 after the nonce, fewer than the 16 of a
  // tag, so the refusal has to come from the cipher.
  EXPECT_FALSE(f.mail->open(std::string(20, 'x'))) << "past the nonce but no whole tag";

  // Under another key the value does not open.
  peers::TempDir other;
  // A new directory gets its own key, so this service stands for one whose key file was lost or
  // replaced.
  auto foreign = New(other.path(), nullptr);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE((*foreign)->open(*sealed));
}

TEST(NoticeChecks, RefusedWithoutConnecting) {
  MailFixture f;
  // A listener that counts connections: nothing may reach it.
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string addr = net::SocketAddress(*listener);
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // The system queues a connection until it is accepted, so one call at the end would still find
  // an attempt made by any case above. The 1 ms limit keeps an empty queue from blocking the test.
  auto connected = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
    auto conn = net::Accept(*listener, ctx);
    return static_cast<bool>(conn);
  };

  // Nothing is saved yet, so the defaults apply, and they have SMTP switched off.
  auto no_record = f.mail->SendNotice(base::Background(), "ivan@example.com", "s", "b");
  EXPECT_EQ(no_record.word, "failed");
  EXPECT_EQ(no_record.error.message(), "SMTP disabled or recipient domain not allowed");

  Config c = MailFixture::Settings(port);
  // Everything else in the record is valid, so the refusal can only come from the switch.
  c.enabled = false;
  f.Save(c);
  EXPECT_EQ(f.mail->SendNotice(base::Background(), "ivan@example.com", "s", "b").error.message(),
            "SMTP disabled or recipient domain not allowed");
  c.enabled = true;
  // From here SMTP is on and points at the listener, so each refusal below is due to the notice
  // itself.
  f.Save(c);

  // Every row has one fault, in the recipient, the body size or the subject. The subject with NUL
  // is built with an explicit length of 3, as a plain literal would end at "a" and be valid.
  const struct {
    const char* name;
    std::string recipient;
    std::string subject;
    size_t body;
    const char* want;
  } cases[] = {
      {"display name", "Ivan <ivan@example.com>", "s", 1, "SMTP disabled or recipient domain not allowed"},
      {"other domain", "ivan@other.example", "s", 1, "SMTP disabled or recipient domain not allowed"},
      {"body 65537", "ivan@example.com", "s", 65537, "invalid notification"},
      {"subject 1025", "ivan@example.com", std::string(1025, 's'), 1, "invalid notification"},
      {"subject with LF", "ivan@example.com", "a\nb", 1, "invalid notification"},
      {"subject with CR", "ivan@example.com", "a\rb", 1, "invalid notification"},
      {"subject with NUL", "ivan@example.com", std::string("a\0b", 3), 1, "invalid notification"},
  };
  for (const auto& t : cases) {
    Outcome out = f.mail->SendNotice(base::Background(), t.recipient, t.subject, std::string(t.body, 'b'));
    EXPECT_EQ(out.word, "failed") << t.name;
    EXPECT_EQ(out.error.message(), t.want) << t.name;
  }

  // A password sealed under a key that was replaced: refused before any
  // connection, with the cipher's error.
  peers::TempDir other;
  auto foreign = New(other.path(), nullptr);
  base::Json j;
  ASSERT_TRUE(f.store->Setting(base::Background(), "smtp", &j));
  // Only the ciphertext is exchanged; the rest of the record still passes every check, so the
  // failure must come from opening the password.
  j["ciphertext"] = base::Base64Encode(*(*foreign)->seal("pw"));
  ASSERT_TRUE(f.store->SetSetting(base::Background(), "smtp", j));
  Outcome locked = f.mail->SendNotice(base::Background(), "ivan@example.com", "s", "b");
  EXPECT_EQ(locked.word, "failed");
  EXPECT_TRUE(locked.error);
  // Asked once, after all the refusals, so it covers every notice sent in this test.
  EXPECT_FALSE(connected()) << "no check may connect";
  ::close(*listener);
}

}  // namespace
}  // namespace zivudez::maildelivery
