// The acceptor's checks that need no KDC: the SPNEGO and AP-REQ reader on
// hand-built tokens, the refusals before any key is used, the key table
// file's checks at start and at upload, and the channel-binding value.
// Real tickets, replies and bindings are tested through the daemon
// against the Samba and MIT KDCs (tests/e2e/kerberos_test.cpp).
#include "internal/auth/kerberos.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/auth/domain.h"
#include "internal/auth/keytab.h"
#include "internal/auth/spnego.h"
#include "internal/auth/test_domain.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"
#include "platform/base/strings.h"
#include "platform/net/tls.h"
#include "tests/peers/tls_ca.h"

namespace zivudez::auth {
namespace {

namespace sp = spnego;

// The name Status() must report. The tokens and key tables below carry the same name as two
// components, "HTTP" and "print.zivtest.lan".
constexpr const char* kSPN = "HTTP/print.zivtest.lan";

// Makes a std::string of the constant, because the mechanism lists given to Init hold strings.
std::string KerberosOID() { return std::string(sp::kKerberos5); }

// An AP-REQ with the given clear fields and meaningless ciphertexts.
std::string APReq(const std::string& realm, const std::vector<std::string>& server, int32_t etype) {
  // The components go in one after the other, each under its own tag and length, so {"HTTP",
  // "print.zivtest.lan"} stays two strings and no slash is written.
  std::string names;
  for (const auto& n : server) names += sp::Tlv(0x1b, n);
  std::string sname = sp::Sequence(sp::Context(0, sp::Integer(2)) + sp::Context(1, sp::Sequence(names)));
  // Ticket and authenticator share this shape and the same etype. Their different cipher texts let
  // the reader test see that it got the authenticator's and not the ticket's.
  auto enc = [](int32_t type, const std::string& cipher) {
    return sp::Sequence(sp::Context(0, sp::Integer(type)) + sp::Context(1, sp::Integer(3)) +
                        sp::Context(2, sp::OctetString(cipher)));
  };
  // Realm, service name and etype lie outside the ciphertext, which is why the acceptor can refuse
  // on them before it has a key.
  std::string ticket = sp::Tlv(0x61, sp::Sequence(sp::Context(0, sp::Integer(5)) + sp::Context(1, sp::Tlv(0x1b, realm)) +
                                                  sp::Context(2, sname) + sp::Context(3, enc(etype, "ticket-cipher"))));
  // The length 5 is needed: the literal starts with a zero byte, and without the length the string
  // would come out empty.
  return sp::Tlv(0x6e, sp::Sequence(sp::Context(0, sp::Integer(5)) + sp::Context(1, sp::Integer(14)) +
                                    sp::Context(2, sp::Tlv(0x03, std::string("\0\0\0\0\0", 5))) +
                                    sp::Context(3, ticket) + sp::Context(4, enc(etype, "authenticator-cipher"))));
}

// Builds a client's first SPNEGO message and lets the tests leave parts out: an empty mech_token
// drops that field instead of writing an empty string, and an empty mechs gives an empty mechanism
// list.
std::string Init(const std::vector<std::string>& mechs, const std::string& mech_token) {
  std::string list;
  for (const auto& m : mechs) list += sp::OID(m);
  std::string fields = sp::Context(0, sp::Sequence(list));
  if (!mech_token.empty()) fields += sp::Context(2, sp::OctetString(mech_token));
  return sp::Tlv(0x60, sp::OID(sp::kSPNEGO) + sp::Context(0, sp::Sequence(fields)));
}

// Wraps an AP-REQ the way the reader accepts it, so a refusal of Token(...) comes from the
// AP-REQ's own content or from the acceptor's state. The token id needs its length of 2 because
// its second byte is zero.
std::string Token(const std::string& ap_req) {
  return base::Base64Encode(Init({KerberosOID()}, sp::FrameToken(sp::kKerberos5, std::string("\x01\x00", 2), ap_req)));
}

// Starts from tokens that must be read, in both message forms, and then breaks them. Without the
// good ones, a reader that refused everything would pass.
TEST(Negotiate, ReaderTakesWhatClientsSendAndNothingElse) {
  const std::string ap_req = APReq("ZIVTEST.LAN", {"HTTP", "print.zivtest.lan"}, 18);
  auto read = sp::ReadNegotiate(Token(ap_req));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->has_mech_token);
  // The AP-REQ must come back byte for byte, with the base64, the SPNEGO layer and the mechanism
  // frame taken off.
  EXPECT_EQ(read->ap_req, ap_req);
  EXPECT_EQ(read->fields.ticket_realm, "ZIVTEST.LAN");
  EXPECT_EQ(read->fields.ticket_server, (std::vector<std::string>{"HTTP", "print.zivtest.lan"}));
  EXPECT_EQ(read->fields.ticket_etype, 18);
  EXPECT_EQ(read->fields.authenticator_cipher, "authenticator-cipher");

  // A later NegTokenResp carries it as responseToken.
  std::string resp = sp::NegTokenResp(sp::NegState::kAcceptIncomplete, sp::kKerberos5,
                                      sp::FrameToken(sp::kKerberos5MS, std::string("\x01\x00", 2), ap_req));
  // The frame here names kKerberos5MS, so this also holds the reader to taking that second OID.
  auto later = sp::ReadNegotiate(base::Base64Encode(resp));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->ap_req, ap_req);

  // No mechanism token: readable, nothing to check.
  auto bare = sp::ReadNegotiate(base::Base64Encode(Init({KerberosOID()}, "")));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_mech_token);

  // A well-formed frame, so in the cases that use it the refusal comes from what is done around
  // it: the base64 cut to 10 characters, the bytes cut to 40, one byte added, or the mechanism
  // list left empty.
  const std::string framed = sp::FrameToken(sp::kKerberos5, std::string("\x01\x00", 2), ap_req);
  struct Case {
    const char* what;
    std::string token;
  };
  // The NTLM strings give their length, 12, because they contain zero bytes at which a plain
  // literal would end.
  const Case refused[] = {
      {"not base64", "not base64!"},
      {"unpadded base64", base::Base64Encode(Init({KerberosOID()}, framed)).substr(0, 10)},
      {"NTLM in SPNEGO", base::Base64Encode(Init({KerberosOID()}, std::string("NTLMSSP\0\1\0\0\0", 12)))},
      {"raw NTLM", base::Base64Encode(std::string("NTLMSSP\0\1\0\0\0", 12))},
      {"another mechanism OID", base::Base64Encode(Init({KerberosOID()}, sp::FrameToken("\x2b\x06\x01", "\x01\x00", ap_req)))},
      {"AP-REP token id", base::Base64Encode(Init({KerberosOID()}, sp::FrameToken(sp::kKerberos5, std::string("\x02\x00", 2), ap_req)))},
      {"truncated", base::Base64Encode(Init({KerberosOID()}, framed).substr(0, 40))},
      {"trailing bytes", base::Base64Encode(Init({KerberosOID()}, framed) + "x")},
      {"indefinite length", base::Base64Encode(std::string("\x60\x80\x06\x06\x2b\x06\x01\x05\x05\x02\x00\x00", 12))},
      {"long tag", base::Base64Encode(std::string("\x7f\x81\x01\x00", 4))},
      {"init without mechanisms", base::Base64Encode(Init({}, framed))},
      {"AP-REQ with trailing bytes",
       base::Base64Encode(Init({KerberosOID()}, sp::FrameToken(sp::kKerberos5, std::string("\x01\x00", 2), ap_req + "x")))},
      {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(sp::ReadNegotiate(c.token)) << c.what;
  // The length limit is counted before decoding.
  EXPECT_FALSE(sp::ReadNegotiate(std::string(131073, 'A')));
}

TEST(Negotiate, IntegersAreMinimalAndKeyVersionsUnsigned) {
  // 128 takes two content bytes because 80 alone would read as -128, and -129 needs ff 7f because
  // 7f alone would read as 127. 32771 is 0x8003, whose top bit is set, so a leading zero makes it
  // three bytes.
  const std::pair<int64_t, std::string> cases[] = {
      {0, std::string("\x02\x01\x00", 3)},     {127, "\x02\x01\x7f"},
      {128, std::string("\x02\x02\x00\x80", 4)}, {-128, "\x02\x01\x80"},
      {-129, "\x02\x02\xff\x7f"},              {32771, std::string("\x02\x03\x00\x80\x03", 5)},
  };
  for (const auto& [v, der] : cases) EXPECT_EQ(base::HexEncode(sp::Integer(v)), base::HexEncode(der)) << v;
  // A key version number beyond 2^31 in an AP-REQ is read as unsigned.
  std::string sname = sp::Sequence(sp::Context(0, sp::Integer(1)) + sp::Context(1, sp::Sequence(sp::Tlv(0x1b, "x"))));
  // 4294967295 is 2^32 - 1. Its top bit is set, so its DER content is 00 ff ff ff ff: five bytes
  // for a 32-bit value. A reader that stops at four bytes, or at a signed 32-bit range, fails
  // here.
  std::string enc = sp::Sequence(sp::Context(0, sp::Integer(18)) + sp::Context(1, sp::Integer(4294967295LL)) +
                                 sp::Context(2, sp::OctetString("c")));
  std::string ticket = sp::Tlv(0x61, sp::Sequence(sp::Context(0, sp::Integer(5)) + sp::Context(1, sp::Tlv(0x1b, "R")) +
                                                  sp::Context(2, sname) + sp::Context(3, enc)));
  std::string req = sp::Tlv(0x6e, sp::Sequence(sp::Context(0, sp::Integer(5)) + sp::Context(1, sp::Integer(14)) +
                                               sp::Context(2, sp::Tlv(0x03, std::string(5, '\0'))) +
                                               sp::Context(3, ticket) + sp::Context(4, enc)));
  // Goes straight to the DER reader, without base64 or SPNEGO around the request.
  auto parsed = sp::ParseAPReq(req);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->ticket_kvno, 4294967295u);
}

// Gives each test its own directory, CA and server certificate, but no key table: the domain
// configuration merely names its path, and a test that needs the file writes or installs it. dir_
// is declared first, so it is destroyed after the CA that was made from its path.
class Acceptor : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use cert_ and ca_ without
  // checking them. The CA is kept because ConstructionChecks issues further certificates from it.
  void SetUp() override {
    auto site = testing::PrintServerCert(dir_.path(), "Zivudez Kerberos test CA");
    ASSERT_TRUE(site) << site.error().message();
    ca_ = std::move(site->ca);
    cert_ = site->cert;
  }

  // Returns null on failure, so callers assert the result before using it. EXPECT is used because
  // ASSERT works only in functions returning void. With false, the result is a Domain that
  // NewKerberos refuses.
  std::unique_ptr<Domain> MakeDomain(bool with_kerberos = true) {
    auto d = Domain::New(testing::TestDomainConfig(dir_.path(), with_kerberos ? keytab() : ""));
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }
  // The "keys" directory is not made by the fixture, which lets the upload test see InstallKeytab
  // create it.
  std::string keytab() const { return dir_.File("keys/http.keytab"); }

  // A key table with one entry. Type 17 gets a 16-byte key and any other type 32 bytes, so
  // Table(23) and Table(3) still parse, as ParseKeytabFile does not compare key length with type;
  // they are refused for their type instead.
  static std::string Table(int32_t enctype, const std::string& realm = "ZIVTEST.LAN",
                           std::vector<std::string> name = {"HTTP", "print.zivtest.lan"}) {
    KeytabEntry e;
    e.realm = realm;
    e.components = std::move(name);
    e.kvno = 2;
    e.enctype = enctype;
    e.key = std::string(enctype == 17 ? 16 : 32, 'k');
    return WriteKeytabFile({e});
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::TestCA> ca_;
  peers::IssuedCert cert_;
};

// Takes one acceptor through the refusals while it has no key table, then installs one so that the
// same kind of ticket gets as far as decryption.
TEST_F(Acceptor, RefusesBeforeAnyKeyIsUsed) {
  auto domain = MakeDomain();
  ASSERT_TRUE(domain);
  auto k = NewKerberos(domain.get(), cert_.der);
  ASSERT_TRUE(k) << k.error().message();
  // A missing key table is no construction error; the acceptor exists and reports that it is not
  // ready.
  EXPECT_FALSE((*k)->Status().ready);
  base::Context ctx = base::Background();

  // A SPNEGO token without a mechanism token gets the accept-incomplete
  // answer naming Kerberos 5, with the rejection.
  std::string reply = "stale";
  auto incomplete = (*k)->AuthenticateToken(ctx, base::Base64Encode(Init({KerberosOID()}, "")), &reply);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "Kerberos authentication rejected");
  std::string der;
  // The reply is base64 text as well, so it is decoded before its exact bytes are compared.
  ASSERT_TRUE(base::Base64Decode(reply, &der));
  EXPECT_EQ(der, std::string("\xa1\x14\x30\x12\xa0\x03\x0a\x01\x01\xa1\x0b\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 22));

  struct Case {
    const char* what;
    std::string token;
  };
  // The realm, service and ticket type cases each change one field of an otherwise matching
  // AP-REQ. The last case changes none, so nothing but the absent key table is left to refuse it.
  const Case cases[] = {
      {"too long", std::string(131073, 'A')},
      {"not base64", "%%%"},
      {"NTLM", base::Base64Encode(Init({KerberosOID()}, std::string("NTLMSSP\0\1\0\0\0", 12)))},
      {"another realm", Token(APReq("OTHER.LAN", {"HTTP", "print.zivtest.lan"}, 18))},
      {"another service", Token(APReq("ZIVTEST.LAN", {"HTTP", "other.zivtest.lan"}, 18))},
      {"service in other case", Token(APReq("ZIVTEST.LAN", {"http", "print.zivtest.lan"}, 18))},
      {"RC4 ticket", Token(APReq("ZIVTEST.LAN", {"HTTP", "print.zivtest.lan"}, 23))},
      {"DES ticket", Token(APReq("ZIVTEST.LAN", {"HTTP", "print.zivtest.lan"}, 3))},
      {"no key table yet", Token(APReq("ZIVTEST.LAN", {"HTTP", "print.zivtest.lan"}, 18))},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so the check for an empty reply proves that this call cleared it and
    // not an earlier one.
    reply = "stale";
    auto who = (*k)->AuthenticateToken(ctx, c.token, &reply);
    ASSERT_FALSE(who) << c.what;
    EXPECT_TRUE(base::Is(who.error(), ErrKerberosRejected)) << c.what << ": " << who.error().message();
    EXPECT_EQ(reply, "") << c.what;
  }

  // With a key table, a ticket that does not decrypt is refused the same way.
  ASSERT_TRUE((*k)->InstallKeytab(Table(18)));
  // Realm, service and type 18 now match the installed entry, but "ticket-cipher" was never
  // encrypted under its key.
  auto forged = (*k)->AuthenticateToken(ctx, Token(APReq("ZIVTEST.LAN", {"HTTP", "print.zivtest.lan"}, 18)), &reply);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(base::Is(forged.error(), ErrKerberosRejected));
}

// Follows one path through the file's life: bad mode, good file, bad content, no file, refused
// uploads, a good upload and a blocked one. The steps build on each other, so their order matters.
TEST_F(Acceptor, KeyTableAtStartAndUpload) {
  auto domain = MakeDomain();
  ASSERT_TRUE(domain);

  // At start: missing is not ready, readable by others stops the start.
  ASSERT_TRUE(base::MakePrivateDir(dir_.File("keys")));
  // The temporary stream is destroyed at the end of this statement, so the table is written and
  // closed before its mode is set.
  std::ofstream(keytab()) << Table(18);
  ::chmod(keytab().c_str(), 0644);
  // The content is a good table, so the mode alone can cause this refusal; the next start differs
  // in nothing but the mode.
  auto open = NewKerberos(domain.get(), cert_.der);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "Kerberos secret files must be regular files with mode 0600");
  ::chmod(keytab().c_str(), 0600);
  auto loaded = NewKerberos(domain.get(), cert_.der);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE((*loaded)->Status().ready);
  // Truncating an existing file keeps its mode 0600, so the following refusal is about the
  // content.
  std::ofstream(keytab(), std::ios::trunc) << "garbage";
  auto broken = NewKerberos(domain.get(), cert_.der);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid keytab");
  ::unlink(keytab().c_str());
  ::rmdir(dir_.File("keys").c_str());
  // File and directory are both gone now, so this acceptor starts without keys. It serves all the
  // uploads below.
  auto k = NewKerberos(domain.get(), cert_.der);
  ASSERT_TRUE(k) << k.error().message();
  // Realm and principal are reported even while no key table is loaded.
  KerberosStatus status = (*k)->Status();
  EXPECT_EQ(status.realm, "ZIVTEST.LAN");
  EXPECT_EQ(status.service_principal, kSPN);
  EXPECT_FALSE(status.ready);

  // Uploads: each refusal leaves everything as it was.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // The first case is 1 MiB plus one byte of 'k', which is no key table either, so its message
  // shows that size is judged before content. In "truncated", 20 bytes leave 14 after the version
  // and the length word, while the record needs 89.
  const Case refused[] = {
      {"over 1 MiB", std::string(1048577, 'k'), "keytab too large"},
      {"garbage", "garbage", "invalid keytab"},
      {"empty", "", "invalid keytab"},
      {"only RC4", Table(23), "keytab contains no AES key for configured HTTP SPN and realm"},
      {"only DES", Table(3), "keytab contains no AES key for configured HTTP SPN and realm"},
      {"another realm", Table(18, "OTHER.LAN"), "keytab contains no AES key for configured HTTP SPN and realm"},
      {"another principal", Table(18, "ZIVTEST.LAN", {"HTTP", "other.zivtest.lan"}),
       "keytab contains no AES key for configured HTTP SPN and realm"},
      {"truncated", Table(18).substr(0, 20), "invalid keytab"},
  };
  for (const auto& c : refused) {
    auto st = (*k)->InstallKeytab(c.bytes);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_FALSE((*k)->Status().ready) << c.what;
  }
  struct stat st {};
  // A failing stat means that no refused upload left a file at the key table's path.
  EXPECT_NE(::stat(keytab().c_str(), &st), 0) << "nothing written";

  // A good one: its directory made 0700, the file 0600, no temporary left.
  const std::string good = Table(17);
  ASSERT_TRUE((*k)->InstallKeytab(good));
  // The same acceptor becomes ready at once, without being constructed again.
  EXPECT_TRUE((*k)->Status().ready);
  ASSERT_EQ(::stat(keytab().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A failed read becomes an empty string and so a mismatch, not an access to a missing value.
  EXPECT_EQ(base::ReadFile(keytab(), 1 << 20).value_or(""), good);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("keys"))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // A file system failure keeps the table in use: the key table's place is
  // taken by a directory that cannot be replaced.
  ::unlink(keytab().c_str());
  ASSERT_EQ(::mkdir(keytab().c_str(), 0700), 0);
  // The inner directory keeps the outer one from being empty, so rmdir could not clear it away
  // either.
  ASSERT_EQ(::mkdir((keytab() + "/inside").c_str(), 0700), 0);
  auto blocked = (*k)->InstallKeytab(Table(18));
  EXPECT_FALSE(blocked);
  // The keys from Table(17) stay in use in memory although their file was unlinked above.
  EXPECT_TRUE((*k)->Status().ready);
}

TEST_F(Acceptor, ConstructionChecks) {
  auto without = MakeDomain(false);
  ASSERT_TRUE(without);
  // The cast gives both list elements the type Domain*; a bare nullptr has a type of its own and
  // the list's type could not be deduced.
  for (auto* d : {static_cast<Domain*>(nullptr), without.get()}) {
    auto k = NewKerberos(d, cert_.der);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "Kerberos requires configured domain and HTTPS certificate");
  }
  auto domain = MakeDomain();
  ASSERT_TRUE(domain);
  auto no_cert = NewKerberos(domain.get(), "");
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().message(), "Kerberos requires configured domain and HTTPS certificate");

  // The certificate must be one a client accepts for the principal's host.
  peers::CertSpec spec;
  spec.common_name = "other.zivtest.lan";
  // "*.print.zivtest.lan" covers names below the host, not print.zivtest.lan itself, so neither
  // name fits.
  spec.dns_names = {"other.zivtest.lan", "*.print.zivtest.lan"};
  auto other = ca_->Issue("other", spec);
  ASSERT_TRUE(other);
  auto wrong = NewKerberos(domain.get(), other->der);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "tls: certificate is not valid for print.zivtest.lan");
  // The common name is still other.zivtest.lan, so acceptance rests on the wildcard, which stands
  // for the single label "print".
  spec.dns_names = {"*.zivtest.lan"};
  auto wildcard = ca_->Issue("wildcard", spec);
  ASSERT_TRUE(wildcard);
  EXPECT_TRUE(NewKerberos(domain.get(), wildcard->der));
}

// Rebuilds the hashed structure by hand and compares digests, so a change of field order, width or
// byte order in channelBinding shows up.
TEST_F(Acceptor, ChannelBindingIsTheMD5OfTheEndPointStructure) {
  auto hash = net::TLSServerEndPoint(cert_.der);
  ASSERT_TRUE(hash);
  const std::string app = "tls-server-end-point:" + *hash;
  // Four 32-bit zeros: address type and address length, for the initiator and for the acceptor,
  // with no addresses given.
  std::string input(16, '\0');
  // The length is a little-endian 32-bit word. app has 53 bytes, so the value fits the first byte
  // and the other three are zero.
  input += std::string{static_cast<char>(app.size()), 0, 0, 0};
  input += app;
  auto binding = channelBinding(cert_.der);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(base::HexEncode(*binding), base::HexEncode(base::MD5(input)));
  // 21 characters of prefix and a raw 32-byte hash; a hex hash would be 64 long.
  EXPECT_EQ(app.size(), 21u + 32u);
  EXPECT_FALSE(channelBinding("not a certificate"));
}

}  // namespace
}  // namespace zivudez::auth
