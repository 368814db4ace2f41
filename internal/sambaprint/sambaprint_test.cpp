/*
 * Exercises the gateway file reader, the listener, the connection hook and the spool opener
 * against real files and sockets. Load's tests build the JSON with Gateway, store it with Write
 * and compare complete error messages. Listen's tests take a Config straight from SocketAt, so
 * Load plays no part in them. Some checks depend on the account: one test requires root, and two
 * others choose their expectations by the effective user id.
 */
#include "internal/sambaprint/sambaprint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/skip.h"

namespace zivudez::sambaprint {
namespace {

// Owns a fresh directory and deletes it with its contents at the end of the scope. It must not be
// copied, since each copy's destructor would remove the same directory.
struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zivudez-sambaprint-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// The temporary stream closes at the end of its statement, so the text is written out before the
// mode changes. The explicit chmod gives the exact mode whatever the umask is. Returning the path
// lets a call sit inside Load.
std::string Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// `extra` goes between the two keys and must bring its own trailing comma, as in "socket_gid":-1,
// or the JSON breaks.
std::string Gateway(const std::string& users, const std::string& extra = "") {
  return R"({"socket":"/run/zivudez-samba/submit.sock",)" + extra + R"("users":)" + users + "}";
}

TEST(Load, ReadsTheMapAndTheGroup) {
  TempDir dir;
  // 4294967294 is the highest value accepted for a user id and for a group id, so both upper
  // bounds are tested from inside.
  auto config = Load(Write(dir.path + "/g.json", Gateway(R"({"1000":"bob@corp.example","4294967294":"x@corp"})",
                                                          R"("socket_gid":4294967294,)")));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Socket, "/run/zivudez-samba/submit.sock");
  EXPECT_EQ(config->SocketGID, 4294967294);
  EXPECT_EQ(config->Users.at("1000"), "bob@corp.example");
  EXPECT_EQ(config->Users.size(), 2u);
}

TEST(Load, RefusesBadContent) {
  const std::string map_error = "map non-root numeric Unix UIDs to domain UPNs";
  const std::string shape_error = "Samba config requires an absolute socket path and UID-to-UPN mappings";
  // Each row breaks one rule in otherwise valid content. The lengths sit one past their limits:
  // 250 letters and "@corp" make 255 bytes against 254, and the slash with 100 letters makes 101
  // against 100. 4294967295 is likewise one above the highest id.
  struct Case {
    std::string text, error;
  } cases[] = {
      {Gateway(R"({"01000":"bob@corp"})"), map_error},
      {Gateway(R"({"+1000":"bob@corp"})"), map_error},
      {Gateway(R"({"0":"root@corp"})"), map_error},
      {Gateway(R"({"4294967295":"bob@corp"})"), map_error},
      {Gateway(R"({"bob":"bob@corp"})"), map_error},
      {Gateway(R"({"1000":"bob"})"), map_error},
      {Gateway(R"({"1000":"bob@corp@x"})"), map_error},
      {Gateway(R"({"1000":"bob @corp"})"), map_error},
      {Gateway(R"({"1000":")" + std::string(250, 'b') + R"(@corp"})"), map_error},
      {Gateway("{}"), shape_error},
      {R"({"socket":"relative.sock","users":{"1000":"bob@corp"}})", shape_error},
      {R"({"socket":"/)" + std::string(100, 's') + R"(","users":{"1000":"bob@corp"}})", shape_error},
      {Gateway(R"({"1000":"bob@corp"})", R"("socket_gid":4294967295,)"), "invalid socket group"},
      {Gateway(R"({"1000":"bob@corp"})", R"("socket_gid":-1,)"), "invalid socket group"},
      {Gateway(R"({"1000":"bob@corp"})") + " {}", "unexpected Samba config data"},
      {Gateway(R"({"1000":"bob@corp"})", R"("mode":"0666",)"), "Samba config: unknown field \"mode\""},
      {"[]", "Samba config: expected one JSON object"},
      {"{", "Samba config: invalid JSON"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Every row overwrites the same file, which Write truncates first.
    auto config = Load(Write(dir.path + "/g.json", c.text));
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message(), c.error) << c.text;
  }
  // A socket path of exactly 100 bytes passes.
  EXPECT_TRUE(Load(Write(dir.path + "/g.json",
                         R"({"socket":"/)" + std::string(99, 's') + R"(","users":{"1000":"bob@corp"}})")));
}

TEST(Load, RefusesFilesOthersControl) {
  TempDir dir;
  const std::string valid = Gateway(R"({"1000":"bob@corp"})");
  const std::string refusal = "Samba config must be a regular file without group/other write access";
  const std::string good = Write(dir.path + "/good.json", valid);
  // Shows that the target is acceptable, so the refusal of link.json below can only come from its
  // being a link.
  EXPECT_TRUE(Load(good));
  ASSERT_EQ(::symlink(good.c_str(), (dir.path + "/link.json").c_str()), 0);
  // JSON allows blanks after the value, so padding changes the size and nothing else: exactly 1
  // MiB here, and one byte more with the extra space below.
  std::string padded = valid + std::string(1048576 - valid.size(), ' ');
  // The files are all written before the first Load, while the list is built. The last entry is
  // the directory itself; mkdtemp gives it mode 0700, so it is refused for its type and not for
  // its write bits.
  for (const std::string& path : {Write(dir.path + "/group.json", valid, 0620),
                                  Write(dir.path + "/other.json", valid, 0602), dir.path + "/link.json",
                                  Write(dir.path + "/big.json", padded + " "), dir.path}) {
    auto config = Load(path);
    ASSERT_FALSE(config) << path;
    EXPECT_EQ(config.error().message(), refusal) << path;
  }
  EXPECT_TRUE(Load(Write(dir.path + "/max.json", padded))) << "exactly 1 MiB";
  // A missing file reports the system's error instead of the common refusal.
  auto missing = Load(dir.path + "/missing.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

Config SocketAt(const std::string& path) {
  Config config;
  config.Socket = path;
  // Listen reads only the socket path and group; this mapping just keeps the Config in the shape
  // Load would accept.
  config.Users["61000"] = "bob@corp";
  return config;
}

bool Answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves the zeroed last byte as terminator.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Connecting succeeds once the listener's backlog takes the connection, so nobody has to call
  // accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The socket's group is another than the process's own, which takes root.
TEST(Listen, SocketModeGroupAndRemoval) {
  ZV_REQUIRE_ROOT("a socket in another group");
  TempDir dir;
  Config config = SocketAt(dir.path + "/submit.sock");
  config.SocketGID = 4242;
  {
    // The listener lives only in this block, so its destructor has run before the check that the
    // file is gone.
    auto listener = Listen(config);
    ASSERT_TRUE(listener) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(config.Socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would
    // show.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, 4242u);
    // A second daemon does not take over a socket that answers.
    auto second = Listen(config);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos);
    // The failed second attempt must leave the first listener's socket file in place and working.
    EXPECT_TRUE(Answers(config.Socket));
  }
  EXPECT_NE(::access(config.Socket.c_str(), F_OK), 0) << "removed with the listener";
}

TEST(Listen, StaleSocketIsReplacedButNothingElse) {
  TempDir dir;
  const std::string path = dir.path + "/submit.sock";
  // A socket left by a process that died: bound, never listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. With nobody
  // listening, a connection to it is refused, which marks it as stale.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  {
    auto listener = Listen(SocketAt(path));
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(Answers(path));
  }
  // A regular file at the path is never removed.
  Write(path, "not a socket");
  // The first listener has removed its socket by now, so the path holds an ordinary file. It must
  // survive the refusal, as the access check shows.
  auto refused = Listen(SocketAt(path));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Address already in use"), std::string::npos);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST(Listen, DirectoryMustBeClosedToOthers) {
  TempDir dir;
  const std::string sub = dir.path + "/run";
  // The umask may clear bits from mkdir's mode, so the chmod that follows makes the group write
  // bit certain.
  ASSERT_EQ(::mkdir(sub.c_str(), 0770), 0);
  ::chmod(sub.c_str(), 0770);
  auto writable = Listen(SocketAt(sub + "/submit.sock"));
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().message(), "socket directory must not be writable by group/others");
  ::chmod(sub.c_str(), 0755);
  // Changing the owner takes root. The mode is already back to 0755, because Listen checks the
  // write bits first and would otherwise stop there with the other message.
  if (::geteuid() == 0) {
    // Whoever owns the directory could swap the socket.
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    auto foreign = Listen(SocketAt(sub + "/submit.sock"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "socket directory " + sub + " must be owned by root or the daemon's user");
  }
  auto missing = Listen(SocketAt(dir.path + "/none/submit.sock"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST(ConnContext, RecordsOnlyUnixPeersOtherThanRoot) {
  int pair[2];
  // Both ends belong to this process, so the peer's user id is the process's own effective one.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The stream takes over the first descriptor and is closed through Close; the second end is
  // closed by hand.
  auto stream = net::NewFdStream(pair[0]);
  base::Context ctx = ConnContext(base::Background(), *stream);
  if (::geteuid() == 0) {
    EXPECT_FALSE(UID(ctx)) << "root is never a submitter";
  } else {
    EXPECT_EQ(UID(ctx), ::geteuid());
  }
  // A context that never passed through ConnContext has no id to give.
  EXPECT_FALSE(UID(base::Background()));
  ::close(pair[1]);
  stream->Close();
}

TEST(OpenSpool, RefusesALinkInTheLastElement) {
  TempDir dir;
  Write(dir.path + "/doc.pdf", "%PDF-1.4");
  // The relative target resolves from the link's own directory, so the link leads to an existing
  // file and is not refused for dangling.
  ASSERT_EQ(::symlink("doc.pdf", (dir.path + "/link.pdf").c_str()), 0);
  auto spool = OpenSpool(dir.path + "/doc.pdf");
  ASSERT_TRUE(spool) << spool.error().message();
  EXPECT_EQ(spool->name(), dir.path + "/doc.pdf");
  EXPECT_TRUE(::fcntl(spool->fd(), F_GETFD) & FD_CLOEXEC);
  auto link = OpenSpool(dir.path + "/link.pdf");
  ASSERT_FALSE(link);
  // This is the text of ELOOP, which open returns when O_NOFOLLOW meets a link in the last
  // element.
  EXPECT_NE(link.error().message().find("Too many levels of symbolic links"), std::string::npos);
}

}  // namespace
}  // namespace zivudez::sambaprint
