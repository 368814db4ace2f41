// zivudez-samba-submit: the print command of a Samba print share. Hands one
// spool file to zivudezd over the gateway's Unix socket and removes it only
// after an accepted receipt, and only while it is still the file that was
// sent. The daemon knows the submitter by this process's Unix user id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/sambaprint/sambaprint.h"
#include "platform/base/context.h"
#include "platform/base/files.h"
#include "platform/base/flags.h"
#include "platform/base/ids.h"
#include "platform/base/json.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/mime/sniff.h"
#include "platform/httpclient/client.h"
#include "platform/net/url.h"

namespace {

using namespace zivudez;
using base::Error;

constexpr const char* kProgram = "zivudez-samba-submit";
// 100 MiB, 100 * 1024 * 1024 bytes; a file of exactly this size is still accepted.
constexpr off_t kMaxSpool = 104857600;
// One byte more than kMaxSpool, so hashing stays bounded even if the file keeps growing while it
// is read.
constexpr size_t kHashLimit = 104857601;
constexpr size_t kMaxReply = 65536;
constexpr auto kExchangeLimit = std::chrono::seconds(120);

// Filled from the flags in main and checked in Submit: printer must be set, socket and spool_dir
// must be absolute. An empty format means that the type is detected from the content.
struct Options {
  bool version = false;
  std::string socket, printer, spool_dir, format;
};

// The path with duplicate separators, "." and ".." resolved, as a file
// name: no trailing separator.
std::string CleanAbsolute(std::string_view path) {
  std::string clean = http::CleanPath(path);
  // The root "/" keeps its only character; "/var/spool/samba/" becomes "/var/spool/samba", so that
  // it compares equal to a parent cut from a file path.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// Compares down to the nanosecond, since a rewrite within the same second would otherwise go
// unnoticed.
bool SameInstant(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The document type from the first bytes; "" when none is recognised. A
// print spool is what a printer driver made: text is not one.
std::string Sniff(std::string_view head) {
  const mime::Sniffed seen = mime::SniffDocument(head, head.size() < mime::kSniffBytes);
  return seen.type == mime::kPlainText ? "" : std::string(seen.type);
}

// Returns 0 at the end of the file and may return fewer bytes than asked for. A read interrupted
// by a signal is repeated rather than reported.
base::Result<size_t> ReadSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::SysError("read", path, errno);
  }
}

// Detection, hashing and sending read through one descriptor and share its offset, so each later
// pass has to start here or it would miss the bytes already read.
base::Status Rewind(const sambaprint::Spool& spool) {
  if (::lseek(spool.fd(), 0, SEEK_SET) != 0) return base::SysError("seek", spool.name(), errno);
  return base::Ok();
}

// The spool id: SHA-256 over the name, size and modification time of the
// opened file and its content.
base::Result<std::string> SpoolID(const sambaprint::Spool& spool, const std::string& name, const struct stat& st) {
  base::SHA256Stream hash;
  hash.Add(name);
  // The zero byte keeps the fields apart: without it, name "a1" with size 2 and name "a" with size
  // 12 would hash the same. The length is given because a view made from the bare literal would be
  // empty.
  hash.Add(std::string_view("\0", 1));
  hash.Add(std::to_string(st.st_size));
  hash.Add(std::string_view("\0", 1));
  hash.Add(std::to_string(Nanoseconds(st.st_mtim)));
  hash.Add(std::string_view("\0", 1));
  char buf[65536];
  // Ends at the end of the file or after kHashLimit bytes, with the last read clipped to what is
  // left.
  for (size_t total = 0; total < kHashLimit;) {
    ZV_ASSIGN(size_t n, ReadSome(spool.fd(), buf, std::min(sizeof buf, kHashLimit - total), spool.name()));
    if (n == 0) break;
    hash.Add(std::string_view(buf, n));
    total += n;
  }
  return hash.Hex();
}

// What the daemon answered: its status and at most kMaxReply body bytes.
struct Reply {
  int status = 0;
  std::string body;
};

// Marks the end of the reply's cap: the rest is not read.
const Error kReplyCapped = Error::New("reply capped");

// Streams the spool as the body of one POST and collects the reply. The descriptor must stand at
// offset 0, and size must be the size the spool id was made from.
base::Result<Reply> Exchange(const Options& o, const sambaprint::Spool& spool, const std::string& title,
                             const std::string& format, const std::string& spool_id, uint64_t size) {
  httpclient::Options client_options;
  client_options.unix_socket = o.socket;
  client_options.timeout = kExchangeLimit;
  client_options.no_reuse = true;
  httpclient::Client client(client_options);

  net::Values query;
  query.Add("printer", o.printer);
  // The title is a file name and may hold spaces or "&"; Encode escapes it for the query.
  query.Add("title", title);
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://unix/submit?" + query.Encode();
  req.headers.Add("Content-Type", format);
  req.headers.Add("X-Zivudez-Spool-ID", spool_id);
  req.body_length = size;
  uint64_t sent = 0;
  const int fd = spool.fd();
  const std::string path = spool.name();
  // The body ends at size bytes even if the file has grown. With size 100000 and a 65536 byte
  // buffer, full reads give 65536, then 34464, then 0. sent is held by reference, so the reader
  // must not outlive this call.
  req.body_reader = [fd, path, size, &sent](char* buf, size_t n) -> base::Result<size_t> {
    if (sent >= size) return size_t{0};
    ZV_ASSIGN(size_t got, ReadSome(fd, buf, static_cast<size_t>(std::min<uint64_t>(n, size - sent)), path));
    sent += got;
    return got;
  };
  bool head = false;
  Reply reply;
  req.on_body = [&](const httpclient::Response& response, std::string_view chunk) -> base::Status {
    head = true;
    // Kept here as well because a capped reply ends Do with an error, and then there is no
    // response to take the status from.
    reply.status = response.status;
    // With 65000 bytes held and a chunk of 1000, room is 536: that much is appended and the
    // exchange stops. A chunk that fills the body exactly stops it too, so room does not fall
    // below zero.
    size_t room = kMaxReply - reply.body.size();
    reply.body.append(chunk.substr(0, room));
    if (chunk.size() >= room) return kReplyCapped;
    return base::Ok();
  };
  auto response = client.Do(base::Background(), std::move(req));
  if (response) {
    // Also covers a reply without a body, where no chunk has set the status.
    reply.status = response->status;
    return reply;
  }
  // Reaching the cap is no failure: the status and the first kMaxReply bytes are enough for the
  // caller to judge.
  if (head && base::Is(response.error(), kReplyCapped)) return reply;
  // Nothing of a reply was seen, so the daemon may or may not have taken the job. The message
  // therefore advises against a blind retry.
  if (!head)
    return Error::New("submission acknowledgement unavailable; retain spool and inspect queue before retry");
  return response.error();
}

// Checks the path, opens the file, hashes it, sends it, checks the receipt and only then unlinks.
// Each error return leaves the spool file in place, and success returns the job id.
base::Result<std::string> Submit(const Options& o, const std::vector<std::string>& args) {
  // 3.
  if (args.size() != 1 || o.printer.empty() || !base::HasPrefix(o.socket, "/") || !base::HasPrefix(o.spool_dir, "/"))
    return Error::New("required: -printer ID [-socket PATH] [-spool-dir DIR] FILE");

  // 4. Only a direct child of the spool directory.
  const std::string& arg = args[0];
  const std::string dir = CleanAbsolute(o.spool_dir);
  // Cleaned before the comparison, so ".." cannot lead out: under /var/spool/samba, "smb.1" has
  // the parent /var/spool/samba and passes, while "../x" becomes /var/spool/x and is refused.
  const std::string path = CleanAbsolute(base::HasPrefix(arg, "/") ? arg : o.spool_dir + "/" + arg);
  const size_t slash = path.rfind('/');
  // For a file directly under the root, the text before the slash is empty and would not match a
  // spool directory of "/".
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (path == dir || name.empty() || parent != dir)
    return Error::New("document must be directly inside the Samba spool directory");

  // 5.-7. A plain, bounded document, and the very entry that was checked.
  struct stat entry {};
  // lstat does not follow a symbolic link, so a link fails the regular file test below.
  if (::lstat(path.c_str(), &entry) != 0) return base::SysError("lstat", path, errno);
  if (!S_ISREG(entry.st_mode) || entry.st_size < 1 || entry.st_size > kMaxSpool)
    return Error::New("spool must be a nonempty regular document, at most 100 MiB");
  ZV_ASSIGN(sambaprint::Spool spool, sambaprint::OpenSpool(path));
  struct stat snapshot {};
  if (::fstat(spool.fd(), &snapshot) != 0) return base::SysError("fstat", path, errno);
  // The name could have been given to another file between lstat and open. Equal device and inode
  // numbers show that the descriptor belongs to the entry checked above.
  if (snapshot.st_dev != entry.st_dev || snapshot.st_ino != entry.st_ino)
    return Error::New("spool changed while opening");

  // 8.-9.
  char head[mime::kSniffBytes];
  ZV_ASSIGN(size_t got, ReadSome(spool.fd(), head, sizeof head, path));
  std::string format = o.format;
  // An explicit -format wins over detection, which is how a raw queue gets through with content
  // that Sniff does not recognise.
  if (format.empty()) format = Sniff(std::string_view(head, got));
  if (format.empty())
    return Error::New("unsupported spool format; use a PDF/PostScript driver or an explicitly configured raw queue");

  // 10.-11.
  ZV_TRY(Rewind(spool));
  ZV_ASSIGN(std::string spool_id, SpoolID(spool, name, snapshot));
  struct stat hashed {};
  if (::fstat(spool.fd(), &hashed) != 0) return base::SysError("fstat", path, errno);
  // A write during hashing could leave an id that matches neither the old nor the new content, so
  // nothing is sent.
  if (hashed.st_size != snapshot.st_size || !SameInstant(hashed, snapshot))
    return Error::New("spool changed while hashing");

  // 12.-16.
  ZV_TRY(Rewind(spool));
  ZV_ASSIGN(Reply reply, Exchange(o, spool, name, format, spool_id, static_cast<uint64_t>(snapshot.st_size)));
  if (reply.status != 200 && reply.status != 201) {
    std::string text(base::TrimSpace(reply.body));
    if (reply.status == 409)
      return Error::New(fmt::format(
          "HTTP 409: {}; spool retained (an earlier submission of this spool file did not end in an accepted job; "
          "the daemon refuses every resubmission of the unchanged file)",
          text));
    return Error::New(fmt::format("HTTP {}: {}; spool retained", reply.status, text));
  }
  auto parsed = base::ParseJSON(reply.body);
  const Error unconfirmed = Error::New("unconfirmed receipt; spool retained");
  // A body that is not JSON ends here, and so does one cut off by the cap in the middle of its
  // object.
  if (!parsed || !parsed->is_object()) return unconfirmed;
  auto state = parsed->find("state");
  auto job_id = parsed->find("job_id");
  // The order matters: both keys must be present before they are looked at, and both must be
  // strings before get, which throws on another type. Only "accepted" with a 32 character id
  // counts as a receipt.
  if (state == parsed->end() || job_id == parsed->end() || !state->is_string() || !job_id->is_string() ||
      state->get<std::string>() != "accepted" || job_id->get<std::string>().size() != 32)
    return unconfirmed;
  const std::string job = job_id->get<std::string>();

  // 17.-18. Removed only while it is still the file that was sent.
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0) return base::SysError("lstat", path, errno);
  // Compared with the snapshot taken before hashing. A new file under the same name has another
  // inode and is kept; the job stands, but the program still reports failure.
  if (after.st_dev != snapshot.st_dev || after.st_ino != snapshot.st_ino || after.st_size != snapshot.st_size ||
      !SameInstant(after, snapshot))
    return Error::New("accepted, but spool changed; retained for inspection");
  // The daemon already has the job at this point, so the message names it along with the cleanup
  // error.
  if (::unlink(path.c_str()) != 0)
    return Error::Wrap(fmt::format("accepted job {} but spool cleanup failed", job), base::SysError("remove", path, errno));
  return job;
}

int Fail(const Error& err) {
  std::fputs(fmt::format("{}: {}\n", kProgram, err.message()).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  base::FlagSet flags(kProgram);
  flags.Bool(&o.version, "version", false, "print build version");
  flags.String(&o.socket, "socket", "/run/zivudez-samba/submit.sock", "local Zivudez Unix socket");
  flags.String(&o.printer, "printer", "", "Zivudez printer ID");
  flags.String(&o.spool_dir, "spool-dir", "/var/spool/samba", "Samba share spool directory");
  flags.String(&o.format, "format", "", "explicit MIME type; default detects PDF, PostScript, JPEG, PNG, PWG");
  // A request for help takes this path too: it prints the usage to stderr and exits with 1, like a
  // bad option.
  if (base::Status parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !parsed) {
    if (!base::Is(parsed.error(), base::ErrHelp)) std::fputs((parsed.error().message() + "\n").c_str(), stderr);
    std::fputs(flags.Usage().c_str(), stderr);
    return Fail(parsed.error());
  }
  if (o.version) {
    std::fputs((buildinfo::Text() + "\n").c_str(), stdout);
    return 0;
  }
  base::Result<std::string> job = Submit(o, flags.Args());
  if (!job) return Fail(job.error());
  // Printed only once the receipt has been checked and the spool file removed.
  std::fputs(fmt::format("Zivudez accepted job {}\n", *job).c_str(), stdout);
  return 0;
}
