// The PIN service on a real SQLite job store: the key file's rules, the PIN
// rules and refusals, the index that makes a PIN name its user, and the
// stored form of a PIN.
#include "internal/personal/personal.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/queue/store.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"

namespace zivudez::personal {
namespace {

const base::Context kCtx = base::Background();

class PersonalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zivudez-personal-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto store = queue::OpenDatabase(dir_ + "/data", "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto service = New(dir_ + "/data", store_.get());
    ASSERT_TRUE(service) << service.error().message();
    service_ = std::move(*service);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  Record Stored(const std::string& user) {
    Record r;
    EXPECT_TRUE(store_->Setting(kCtx, "pin:" + user, &r));
    return r;
  }
  std::string Owner(const std::string& lookup) {
    std::string owner = "(missing)";
    EXPECT_TRUE(store_->Setting(kCtx, "pin-index:" + lookup, &owner));
    return owner;
  }

  std::string dir_;
  std::unique_ptr<queue::Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(PersonalTest, KeyFileIsCreatedPrivateAndCheckedAtEveryStart) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/data/followme.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto key = base::ReadFile(dir_ + "/data/followme.key", 64);
  ASSERT_TRUE(key);
  // The same key comes back at the next start.
  auto again = New(dir_ + "/data", store_.get());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->lookup("12345678"), service_->lookup("12345678"));
  EXPECT_EQ(service_->lookup("12345678"), base::HexEncode(base::HMACSHA256(*key, "12345678")));

  struct Case {
    std::string content;
    mode_t mode;
    std::string error;
  } cases[] = {
      {std::string(32, 'k'), 0640, "Follow Me key requires private permissions"},
      {std::string(32, 'k'), 0604, "Follow Me key requires private permissions"},
      {std::string(31, 'k'), 0600, "invalid Follow Me key"},
      {std::string(33, 'k'), 0600, "invalid Follow Me key"},
  };
  for (const Case& c : cases) {
    std::string dir = dir_ + "/case";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/followme.key") << c.content;
    ::chmod((dir + "/followme.key").c_str(), c.mode);
    auto service = New(dir, store_.get());
    ASSERT_FALSE(service) << c.error;
    EXPECT_TRUE(base::HasPrefix(service.error().message(), c.error)) << service.error().message();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

TEST_F(PersonalTest, PINRulesAndRefusals) {
  // Follow-me needs a PIN; switching it off without one is fine.
  auto no_pin = service_->Configure(kCtx, "alice@corp", true, "");
  ASSERT_FALSE(no_pin);
  EXPECT_TRUE(no_pin.error().Is(ErrPINRequired));
  EXPECT_EQ(no_pin.error().message(), "сначала задайте личный код Follow Me");
  auto off = service_->Configure(kCtx, "alice@corp", false, "");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->follow_me);
  EXPECT_FALSE(off->pin_configured);

  for (std::string bad : {"1234567", "1234567890123", "1234 5678", "12345678a", "١٢٣٤٥٦٧٨", "+12345678"}) {
    auto r = service_->Configure(kCtx, "alice@corp", true, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "код должен содержать от 8 до 12 цифр") << bad;
    EXPECT_TRUE(IsRefusal(r.error()));
  }
  EXPECT_FALSE(Stored("alice@corp").enabled) << "a refused update writes nothing";

  auto set = service_->Configure(kCtx, "alice@corp", true, "58207413");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->follow_me);
  EXPECT_TRUE(set->pin_configured);
  EXPECT_TRUE(service_->Configure(kCtx, "bob@corp", false, "583920174628"));

  auto taken = service_->Configure(kCtx, "bob@corp", false, "58207413");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "код слишком простой или недоступен; выберите другой");
  EXPECT_TRUE(IsRefusal(taken.error()));
  EXPECT_EQ(*service_->AuthenticateCode(kCtx, "583920174628"), "bob@corp") << "a refused PIN keeps the old one";
}

// Codes anyone tries first, birth dates among them, are refused as a code
// that someone holds is, so a refusal never says which it was; codes that
// only look like a pattern or a date for a while are taken. Each code goes
// to a user of its own, as a user has only a few refusals a day.
TEST_F(PersonalTest, GuessablePINsAndBirthDatesAreRefusedAsATakenOneIs) {
  ASSERT_TRUE(service_->Configure(kCtx, "bob@corp", false, "58207413"));
  int user = 0;
  auto choose = [&](const std::string& pin) { return service_->Configure(kCtx, "u" + std::to_string(++user), false, pin); };
  for (std::string weak : {"11111111", "000000000000", "12345678", "01234567", "87654321", "98765432", "78901234",
                           "3210987654", "123456789012", "12121212", "12312312", "12341234",
                           "901290129012", "11223344", "12344321", "11112222", "14789632",
                           // DDMMYYYY and YYYYMMDD dates of 1900 to 2099, a leap day among them
                           "01011990", "31011985", "29022000", "31121950", "19900101", "20101231", "20240229",
                           // and a code that another user holds
                           "58207413"}) {
    auto r = choose(weak);
    ASSERT_FALSE(r) << weak;
    EXPECT_EQ(r.error().message(), "код слишком простой или недоступен; выберите другой") << weak;
    EXPECT_TRUE(IsRefusal(r.error())) << weak;
    EXPECT_EQ(Stored("u" + std::to_string(user)).lookup, "") << "a refused code writes nothing: " << weak;
  }
  for (std::string fine : {"12345687", "11111112", "12121213", "123412340", "98765431", "1212341234", "12312345",
                           // not a date: no such day, month or leap day, or a year out of range
                           "32011990", "00011990", "01131990", "29021900", "29022001", "01011899", "21000101",
                           "19901301", "010119900"}) {
    EXPECT_TRUE(choose(fine)) << fine;
  }
  EXPECT_EQ(*service_->AuthenticateCode(kCtx, "58207413"), "bob@corp") << "a refused choice keeps the holder's code";
}

// A user has five refused choices a day: the sixth choice of the day is
// refused without being looked at, a good code included, until a day after
// the first refusal. Setting follow-me without a new code still works.
TEST_F(PersonalTest, TheSixthRefusedChoiceOfADayIsRefusedUnchecked) {
  base::SysTime now = base::Now();
  service_->SetClock([&now] { return now; });
  ASSERT_TRUE(service_->Configure(kCtx, "bob@corp", false, "58207413"));
  for (std::string refused : {"58207413", "11111111", "01011990", "58207413", "12345678"}) {
    auto r = service_->Configure(kCtx, "eve@corp", false, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(IsRefusal(r.error())) << refused;
  }
  for (std::string any : {"58207413", "73910264"}) {
    auto spent = service_->Configure(kCtx, "eve@corp", false, any);
    ASSERT_FALSE(spent) << any;
    EXPECT_TRUE(spent.error().Is(ErrPINChoicesSpent)) << any;
    EXPECT_FALSE(IsRefusal(spent.error()));
    EXPECT_EQ(spent.error().message(), "слишком много отклонённых кодов; попробуйте через сутки");
  }
  EXPECT_EQ(Stored("eve@corp").lookup, "");
  EXPECT_TRUE(service_->Configure(kCtx, "eve@corp", false, "")) << "no code, nothing to refuse";
  EXPECT_TRUE(service_->Configure(kCtx, "ann@corp", false, "73910264")) << "another user's day is their own";
  ASSERT_TRUE(service_->Configure(kCtx, "ann@corp", false, "73910265"));

  now += kRefusalDay - std::chrono::seconds(1);
  EXPECT_TRUE(service_->Configure(kCtx, "eve@corp", false, "73910266").error().Is(ErrPINChoicesSpent));
  now += std::chrono::seconds(1);
  auto fresh = service_->Configure(kCtx, "eve@corp", false, "73910266");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->pin_configured);
}

TEST_F(PersonalTest, PINIndexFollowsEveryChange) {
  ASSERT_TRUE(service_->Configure(kCtx, "alice@corp", true, "61728394"));
  Record first = Stored("alice@corp");

  // The same PIN again: new salt and hash, same index entry.
  ASSERT_TRUE(service_->Configure(kCtx, "alice@corp", true, "61728394"));
  Record again = Stored("alice@corp");
  EXPECT_NE(again.salt, first.salt);
  EXPECT_NE(again.hash, first.hash);
  EXPECT_EQ(again.lookup, first.lookup);

  // Toggling follow-me without a PIN keeps the PIN as it is.
  auto off = service_->Configure(kCtx, "alice@corp", false, "");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->follow_me);
  EXPECT_TRUE(off->pin_configured);
  Record toggled = Stored("alice@corp");
  EXPECT_EQ(toggled.salt, again.salt);
  EXPECT_EQ(toggled.hash, again.hash);
  EXPECT_EQ(toggled.lookup, again.lookup);
  // With follow-me off the PIN still names its user.
  EXPECT_EQ(*service_->AuthenticateCode(kCtx, "61728394"), "alice@corp");

  // A new PIN frees the old one, which then fails and may go to someone else.
  ASSERT_TRUE(service_->Configure(kCtx, "alice@corp", false, "33334444"));
  EXPECT_EQ(Owner(first.lookup), "");
  EXPECT_EQ(Owner(service_->lookup("33334444")), "alice@corp");
  auto old = service_->AuthenticateCode(kCtx, "61728394");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "неверный код");
  EXPECT_EQ(*service_->AuthenticateCode(kCtx, "33334444"), "alice@corp");
  ASSERT_TRUE(service_->Configure(kCtx, "bob@corp", true, "61728394"));
  EXPECT_EQ(*service_->AuthenticateCode(kCtx, "61728394"), "bob@corp");

  for (std::string bad : {"", "99998888", "1111222", "61728394 ", "abcdefgh"}) {
    auto r = service_->AuthenticateCode(kCtx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidCode)) << bad;
  }
}

TEST_F(PersonalTest, StoredFormIsASaltedArgon2idHashAndAKeyedDigest) {
  const std::string pin = "202612150931";
  ASSERT_TRUE(service_->Configure(kCtx, "alice@corp", true, pin));
  Record r = Stored("alice@corp");
  std::string salt, hash;
  ASSERT_TRUE(base::Base64Decode(r.salt, &salt));
  ASSERT_TRUE(base::Base64Decode(r.hash, &hash));
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(hash.size(), 32u);
  // The library's own reading of the standard encoding confirms the
  // parameters: Argon2id, 32 MiB, 1 pass, 2 lanes.
  auto b64 = [](const std::string& s) {
    std::string t = base::Base64Encode(s);
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  };
  std::string encoded = "$argon2id$v=19$m=32768,t=1,p=2$" + b64(salt) + "$" + b64(hash);
  EXPECT_EQ(argon2id_verify(encoded.c_str(), pin.data(), pin.size()), ARGON2_OK);
  EXPECT_NE(argon2id_verify(encoded.c_str(), "202612150932", 12), ARGON2_OK);

  // Nothing stored holds the PIN, and the index key is keyed: without the
  // key file it is not the plain digest of the PIN.
  auto raw = store_->Setting(kCtx, "pin:alice@corp", &r);
  ASSERT_TRUE(raw);
  std::string record_json = base::EncodeJSONCompact(base::ToJson(r));
  EXPECT_EQ(record_json.find(pin), std::string::npos);
  EXPECT_NE(r.lookup, base::SHA256Hex(pin));
  EXPECT_EQ(r.lookup.size(), 64u);

  // A damaged record fails even for the right PIN.
  Record broken = r;
  broken.salt = base::Base64Encode(std::string(15, 's'));
  ASSERT_TRUE(store_->SetSetting(kCtx, "pin:alice@corp", broken));
  EXPECT_FALSE(service_->AuthenticateCode(kCtx, pin));
  broken = r;
  broken.hash = base::Base64Encode(std::string(31, 'h'));
  ASSERT_TRUE(store_->SetSetting(kCtx, "pin:alice@corp", broken));
  EXPECT_FALSE(service_->AuthenticateCode(kCtx, pin));
}

}  // namespace
}  // namespace zivudez::personal
