/*
 * Builds a complete Postfix instance and starts its master last, once the queue tree, both
 * configuration files and the SASL account exist. One option decides the route for the relay
 * domain: a pipe service when pipe_command is set, otherwise SMTP to relay_port. A step that fails
 * returns nullptr with the reason in *why, and the half-built object cleans up as it goes. Later
 * queue calls pass conf_ to postqueue, which makes them act on this instance's queue and not the
 * system's.
 */
#include "tests/peers/postfix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/peers/clamd.h"

namespace zivudez::peers {

namespace {

constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";
constexpr const char* kSaslPasswd = "/usr/sbin/saslpasswd2";
// The realm given to saslpasswd2 and smtpd_sasl_local_domain have to be the same, because sasldb
// entries are looked up by user and realm together.
constexpr const char* kRealm = "zivudez.test";

// The stream is tested after close(), so a write that fails only when flushed counts too. The
// chmod makes the mode independent of the umask.
bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

std::unique_ptr<Postfix> Postfix::Start(const PostfixOptions& options, std::string* why) {
  for (const char* program : {kMaster, kSaslPasswd}) {
    if (::access(program, X_OK) != 0) {
      *why = std::string(program) + " is not installed (Debian packages postfix, sasl2-bin)";
      return nullptr;
    }
  }
  if (::geteuid() != 0) {
    *why = "a private Postfix needs root";
    return nullptr;
  }
  // Both results point to static storage of the C library, which another lookup of the same kind
  // may overwrite; owner is still read after saslpasswd2 has run.
  const passwd* owner = ::getpwnam("postfix");
  const group* postdrop = ::getgrnam("postdrop");
  if (!owner || !postdrop) {
    *why = "the postfix account or the postdrop group is missing";
    return nullptr;
  }

  std::unique_ptr<Postfix> p(new Postfix());
  p->dir_ = PassableTempDir(why);
  if (!p->dir_) return nullptr;
  const std::string dir = p->dir_->path();
  const std::string conf = dir + "/conf";
  p->conf_ = conf;
  const std::string queue = dir + "/queue";
  const std::string data = dir + "/data";
  // The order counts: conf has to exist before conf/sasl.
  for (const std::string& d : {conf, conf + "/sasl", queue, data}) ::mkdir(d.c_str(), 0755);
  // The queue as Postfix wants it: its account owns everything but the pid
  // directory; mail drops through postdrop.
  for (const char* sub : {"active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming", "private",
                          "saved", "trace", "maildrop", "public", "pid"}) {
    const std::string path = queue + "/" + sub;
    const std::string name = sub;
    // Members of postdrop may add files to maildrop but not list it (0730), and may only pass
    // through public (0710).
    const mode_t mode = name == "maildrop" ? 0730 : name == "public" ? 0710 : name == "pid" ? 0755 : 0700;
    const uid_t uid = name == "pid" ? 0 : owner->pw_uid;
    const gid_t gid = name == "maildrop" || name == "public" ? postdrop->gr_gid : 0;
    // mkdir applies the umask, so 0730 under umask 022 would end as 0710; the chmod puts the
    // missing bit back.
    if (::mkdir(path.c_str(), mode) != 0 || ::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
      *why = "cannot prepare the queue directory " + path;
      return nullptr;
    }
  }
  if (::chown(data.c_str(), owner->pw_uid, 0) != 0) {
    *why = "cannot prepare the data directory";
    return nullptr;
  }

  p->submission_port_ = FreeLoopbackPort();
  // Nothing is bound to the first port yet, so the second call may return the same number; the
  // loop asks until they differ.
  do p->tls_port_ = FreeLoopbackPort();
  while (p->tls_port_ == p->submission_port_);
  const std::string submission = "127.0.0.1:" + std::to_string(p->submission_port_);
  const std::string wrapped = "127.0.0.1:" + std::to_string(p->tls_port_);

  const bool piped = !options.pipe_command.empty();
  const std::string next_hop = piped ? std::string("zivudez:")
                                     : "smtp:[127.0.0.1]:" + std::to_string(options.relay_port);
  // The empty destination and alias settings leave no local delivery. The inline map needs no
  // table file built with postmap. maillog_file must lie under one of maillog_file_prefixes or
  // Postfix refuses it, and the postlog service in master.cf does the writing.
  std::string main_cf =
      "compatibility_level = 3.6\n"
      "queue_directory = " + queue + "\n"
      "data_directory = " + data + "\n"
      "mail_owner = postfix\n"
      "setgid_group = postdrop\n"
      "myhostname = mx." + std::string(kRealm) + "\n"
      "mydomain = " + kRealm + "\n"
      "myorigin = $myhostname\n"
      "mydestination =\n"
      "local_recipient_maps =\n"
      "alias_maps =\n"
      "inet_interfaces = 127.0.0.1\n"
      "inet_protocols = ipv4\n"
      "mynetworks = 127.0.0.1/32\n"
      "relay_domains = " + options.relay_domain + "\n"
      "transport_maps = inline:{ " + options.relay_domain + "=" + next_hop + " }\n"
      // Only an authenticated client may send, even from loopback.
      "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n"
      "smtpd_tls_cert_file = " + options.cert_file + "\n"
      "smtpd_tls_key_file = " + options.key_file + "\n"
      "smtpd_tls_security_level = may\n"
      "smtpd_tls_auth_only = yes\n"
      "smtpd_sasl_auth_enable = yes\n"
      "smtpd_sasl_type = cyrus\n"
      "smtpd_sasl_path = smtpd\n"
      "smtpd_sasl_local_domain = " + kRealm + "\n"
      "smtpd_peername_lookup = no\n"
      "smtp_tls_security_level = none\n"
      "smtp_dns_support_level = disabled\n"
      "biff = no\n"
      "append_dot_mydomain = no\n"
      "maillog_file_prefixes = " + dir + "\n"
      "maillog_file = " + dir + "/postfix.log\n";
  if (piped) {
    // transport_maps is consulted before default_transport, so mail for the relay domain still
    // reaches the pipe. The last parameter starts with the transport's name and applies to it
    // alone: a message to three recipients makes three runs. The size limit is 50 * 1024 * 1024
    // bytes.
    main_cf +=
        "default_transport = discard\n"
        "enable_long_queue_ids = yes\n"
        "message_size_limit = 52428800\n"
        "zivudez_destination_recipient_limit = 1\n";
  }
  // Every service runs outside a chroot, so it sees the temporary paths.
  std::string master_cf =
      submission + " inet n - n - - smtpd\n" +
      wrapped + " inet n - n - - smtpd -o smtpd_tls_wrappermode=yes -o smtpd_tls_security_level=encrypt\n"
      "cleanup unix n - n - 0 cleanup\n"
      "qmgr unix n - n 300 1 qmgr\n"
      "tlsmgr unix - - n 1000? 1 tlsmgr\n"
      "rewrite unix - - n - - trivial-rewrite\n"
      "bounce unix - - n - 0 bounce\n"
      "defer unix - - n - 0 bounce\n"
      "trace unix - - n - 0 bounce\n"
      "verify unix - - n - 1 verify\n"
      "flush unix n - n 1000? 0 flush\n"
      "proxymap unix - - n - - proxymap\n"
      "smtp unix - - n - - smtp\n"
      "showq unix n - n - - showq\n"
      "error unix - - n - - error\n"
      "anvil unix - - n - 1 anvil\n"
      "scache unix - - n - 1 scache\n"
      "postlog unix-dgram n - n - 1 postlogd\n";
  // The second "n" group matters for the pipe service: it keeps its privileges, which it needs to
  // switch to pipe_user. The discard service is the one default_transport names.
  if (piped) {
    // postqueue -f asks for the pickup service first.
    master_cf += "pickup unix n - n 60 1 pickup\n"
                 "discard unix - - n - - discard\n"
                 "zivudez unix - n n - - pipe user=" + options.pipe_user + " argv=" + options.pipe_command + "\n";
  }
  // Debian's Postfix has Cyrus read <config_directory>/sasl/smtpd.conf.
  const std::string sasldb = dir + "/sasldb2";
  // With auxprop, smtpd reads the account from the database itself, so no saslauthd has to run.
  // The path is the file that saslpasswd2 fills below.
  const std::string smtpd_conf =
      "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN\nsasldb_path: " + sasldb + "\n";
  if (!WriteText(conf + "/main.cf", main_cf) || !WriteText(conf + "/master.cf", master_cf) ||
      !WriteText(conf + "/sasl/smtpd.conf", smtpd_conf)) {
    *why = "cannot write the configuration";
    return nullptr;
  }
  // -p takes the password from standard input, and -c creates the entry.
  auto made = RunProgram({kSaslPasswd, "-p", "-c", "-f", sasldb, "-u", kRealm, options.username}, options.password,
                         std::chrono::seconds(20));
  // saslpasswd2 runs as root here, but smtpd reads the file as the postfix account, hence the
  // change of owner. It is tried only after the program succeeded.
  if (!made || made->status != 0 || ::chown(sasldb.c_str(), owner->pw_uid, 0) != 0) {
    *why = "saslpasswd2 failed: " + (made ? made->output : made.error().message());
    return nullptr;
  }

  // -d keeps the master in the foreground, in the process group the
  // fixture made, with every service it starts.
  const std::string log = dir + "/master.log";
  p->daemon_ = Daemon::Spawn({kMaster, "-c", conf, "-d"}, log, why);
  if (!p->daemon_) return nullptr;
  // The master itself holds the listening socket and starts smtpd on a connection, so a bare
  // connect would prove little. The "220 " greeting shows that smtpd came up with this
  // configuration.
  if (!WaitReady(*p->daemon_, [&] { return AskPeer(submission, "", "220 "); }, std::chrono::seconds(30), log, why)) {
    *why += p->Log();
    return nullptr;
  }
  return p;
}

// daemon_ is null when Start gave up early. The stop comes before the members go, so no service is
// still using the queue when dir_ is destroyed.
Postfix::~Postfix() {
  if (daemon_) daemon_->Stop();
}

std::string Postfix::Log() const { return LogTail(dir_->File("postfix.log")); }

std::string Postfix::LogText() const { return ReadText(dir_->File("postfix.log")); }

// postqueue -j prints one line of JSON for each message, so the newlines are the count: three
// queued messages give 3, and an empty queue prints nothing and gives 0.
int Postfix::QueueSize() const {
  auto run = RunProgram({"/usr/sbin/postqueue", "-c", conf_, "-j"}, "", std::chrono::seconds(20));
  if (!run || run->status != 0) return -1;
  int lines = 0;
  for (char c : run->output) lines += c == '\n';
  return lines;
}

// Success means that the retry was asked for, not that mail was delivered; a caller has to watch
// QueueSize or the log for the outcome.
std::string Postfix::Flush() const {
  auto run = RunProgram({"/usr/sbin/postqueue", "-c", conf_, "-f"}, "", std::chrono::seconds(20));
  if (!run) return run.error().message();
  return run->status == 0 ? "" : "postqueue -f: " + run->output;
}

}  // namespace zivudez::peers
