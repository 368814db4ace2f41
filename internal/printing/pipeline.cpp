#include "internal/printing/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "internal/queue/store.h"
#include "platform/base/files.h"
#include "platform/base/ids.h"

namespace zivudez::printing {

const base::Error ErrValidatorUnavailable = base::Error::Sentinel("document check unavailable");

namespace {

queue::DeliveryResult Failed(std::string detail) {
  return queue::DeliveryResult{std::string(queue::kFailed), std::move(detail), ""};
}

}  // namespace

queue::DeliveryResult NotSent(const base::Status& sending) {
  if (sending.error().Is(queue::ErrConflict)) return Failed("canceled before sending");
  return queue::DeliveryResult{std::string(queue::kQueued), "cannot record start of sending; waiting to send", ""};
}

namespace {

// Runs the clean-up actions in reverse order of registration when the
// delivery returns: the filter output first, then the stamped document;
// unless they are handed on with the document they clean up.
class Cleanups {
 public:
  ~Cleanups() { Run(actions_); }
  void Add(std::function<void()> f) { actions_.push_back(std::move(f)); }
  std::vector<std::function<void()>> Release() { return std::move(actions_); }
  static void Run(std::vector<std::function<void()>>& actions) {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
      if (*it) (*it)();
    actions.clear();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

}  // namespace

base::Status StoreJournal::RecordEvent(const base::Context& ctx, const std::string& job_id,
                                       const std::string& detail) {
  return store_->RecordEvent(ctx, job_id, detail);
}

base::Status StoreJournal::Sending(const base::Context& ctx, const std::string& job_id) {
  return store_->Sending(ctx, job_id);
}

base::Status StoreJournal::WatermarkPolicy(const base::Context& ctx, watermark::Config* policy) {
  return store_->Setting(ctx, "watermark", policy);
}

base::Result<std::string> StoreJournal::DocumentDigest(const base::Context& ctx, const std::string& job_id) {
  return store_->DocumentDigest(ctx, job_id);
}

base::Status CheckDocument(const base::Context& ctx, const std::string& path, const queue::Job& job,
                           const std::string& sha256) {
  auto unreadable = [&](const char* op) {
    return base::Error::New(fmt::format("spool document unreadable ({}); document not sent",
                                        base::SysError(op, path, errno).message()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable("open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable("stat");
  if (static_cast<int64_t>(st.st_size) != job.size) {
    return base::Error::New(fmt::format("spool document changed since intake ({} bytes, {} accepted); document not sent",
                                        static_cast<int64_t>(st.st_size), job.size));
  }
  if (sha256.empty()) return base::Ok();
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  base::SHA256Stream digest;
  int64_t read_total = 0;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    ssize_t got = ::read(fd, buf.get(), kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable("read");
    if (got == 0) break;
    digest.Add(std::string_view(buf.get(), static_cast<size_t>(got)));
    read_total += got;
  }
  // A file that changed size while it was read is as changed as one whose
  // bytes differ.
  if (read_total != job.size || digest.Hex() != sha256)
    return base::Error::New("spool document changed since intake (SHA-256 differs); document not sent");
  return base::Ok();
}

Kept::~Kept() {
  for (auto& [id, document] : documents_) Cleanups::Run(document.cleanups);
}

std::optional<Kept::Document> Kept::Take(const std::string& job_id, const std::string& made_for) {
  std::vector<Document> unused;
  std::optional<Document> taken;
  {
    std::lock_guard lock(mu_);
    const auto before = std::chrono::steady_clock::now() - kKeptUnused;
    for (auto it = documents_.begin(); it != documents_.end();) {
      if (it->first == job_id) {
        taken = std::move(it->second);
        it = documents_.erase(it);
      } else if (it->second.used < before) {
        unused.push_back(std::move(it->second));
        it = documents_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (taken && taken->made_for != made_for) unused.push_back(*std::exchange(taken, std::nullopt));
  for (Document& d : unused) Cleanups::Run(d.cleanups);
  return taken;
}

void Kept::Keep(const std::string& job_id, Document document) {
  document.used = std::chrono::steady_clock::now();
  std::optional<Document> replaced;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = documents_.try_emplace(job_id);
    if (!added) replaced = std::move(it->second);
    it->second = std::move(document);
  }
  if (replaced) Cleanups::Run(replaced->cleanups);
}

size_t Kept::size() {
  std::lock_guard lock(mu_);
  return documents_.size();
}

queue::DeliveryResult Pipeline::Deliver(const base::Context& ctx, const queue::Printer& printer,
                                        const queue::Job& job, const std::string& document_path) const {
  auto note = [&](const std::string& detail) {
    return store ? store->RecordEvent(ctx, job.id, detail) : base::Status(base::Error::New("no job store"));
  };
  Cleanups cleanups;
  std::string document = document_path;
  const bool by_smb = printer.uri.compare(0, 6, "smb://") == 0;

  // 0. A printer that cannot take the job now is asked again later.
  if (!by_smb && direct)
    if (auto wait = direct->Ready(ctx, printer, job)) return *wait;

  // Antivirus; a service that cannot be reached keeps the job waiting.
  auto check = [&](const std::string& path) -> std::optional<queue::DeliveryResult> {
    base::Status st = antivirus->Check(ctx, path);
    if (st) return std::nullopt;
    if (st.error().Is(ErrValidatorUnavailable))
      return queue::DeliveryResult{std::string(queue::kQueued), "antivirus unavailable; waiting to check", ""};
    return Failed(st.error().message());
  };

  // The document kept from an earlier try is checked again (the policy may
  // have changed since) and sent as it is; kept again while the job waits.
  const std::string made_for = printer.id + "\n" + printer.uri + "\n" + printer.ppd_id;
  if (std::optional<Kept::Document> earlier = kept ? kept->Take(job.id, made_for) : std::nullopt) {
    for (auto& f : earlier->cleanups) cleanups.Add(std::move(f));
    auto keep_if_waiting = [&](queue::DeliveryResult result) {
      if (result.state == queue::kQueued) {
        earlier->cleanups = cleanups.Release();
        kept->Keep(job.id, std::move(*earlier));
      }
      return result;
    };
    if (antivirus)
      if (auto verdict = check(document_path)) return keep_if_waiting(*verdict);
    queue::Job out = job;
    out.format = earlier->format;
    out.size = earlier->size;
    out.options.copies = earlier->copies;
    return keep_if_waiting(send(ctx, printer, out, earlier->path));
  }

  // 1. The spool document is the one the job accepted: one cut short or
  // changed on disk since is never sent as if it were.
  {
    if (!store) return Failed("no job store; document not sent");
    base::Result<std::string> sha256 = store->DocumentDigest(ctx, job.id);
    if (!sha256) return Failed("cannot read document digest; document not sent");
    if (base::Status st = CheckDocument(ctx, document, job, *sha256); !st) return Failed(st.error().message());
  }

  // 2. Antivirus.
  if (antivirus) {
    if (auto verdict = check(document)) return *verdict;
    if (!note("antivirus policy checked before document processing"))
      return Failed("cannot audit antivirus check; document not sent");
  }

  // 3. The watermark policy, read afresh for every job.
  watermark::Config policy = watermark::Default();
  if (!store || !store->WatermarkPolicy(ctx, &policy)) return Failed("cannot read watermark policy; document not sent");

  // 4. Watermark.
  if (policy.enabled) {
    if (!marker) return Failed("watermark engine unavailable; document not sent");
    auto stamped = marker->PrepareIsolated(ctx, document, policy, job);
    if (!stamped) return Failed(stamped.error().message());
    cleanups.Add(std::move(stamped->cleanup));
    document = stamped->path;
    if (!note("watermark applied; policy=" + policy.version)) return Failed("cannot audit watermark; document not sent");
  }

  // 5. The chosen options.
  if (!(job.options == queue::PrintOptions{})) {
    std::string detail = fmt::format("print options; media={}; sides={}; color={}", job.options.media,
                                     job.options.sides, job.options.color);
    if (job.options.copies > 1) detail += fmt::format("; copies={}", job.options.copies);
    if (!note(detail)) return Failed("cannot audit print options; document not sent");
  }

  // 6. The PPD filter chain (a pass-through for printers without a PPD).
  if (!filters) return Failed("document preparation unavailable; document not sent");
  auto prepared = filters->Prepare(ctx, document, printer, job);
  if (!prepared) return Failed(prepared.error().message());
  cleanups.Add(std::move(prepared->cleanup));
  if (!printer.ppd_id.empty()) {
    if (!note(fmt::format("PPD filters applied; ppd={}; chain={}; output={}; bytes={}", printer.ppd_id,
                          Join(prepared->chain), prepared->format, prepared->size)))
      return Failed("cannot audit PPD conversion; document not sent");
  }

  // 7. The job as the backend sees it: the prepared format and size, and
  // the copies the document does not hold yet.
  queue::Job out = job;
  out.format = prepared->format;
  out.size = prepared->size;
  out.options.copies = prepared->copies > 1 ? prepared->copies : 0;

  // 8. The backend; a printer that took nothing leaves the document kept.
  queue::DeliveryResult result = send(ctx, printer, out, prepared->path);
  if (result.state == queue::kQueued && kept)
    kept->Keep(job.id, {made_for, prepared->path, prepared->format, prepared->size, out.options.copies,
                        cleanups.Release(), {}});
  return result;
}

queue::DeliveryResult Pipeline::send(const base::Context& ctx, const queue::Printer& printer, const queue::Job& out,
                                     const std::string& path) const {
  // By the exact lower-case scheme.
  if (printer.uri.compare(0, 6, "smb://") == 0) {
    if (!smb) return Failed("SMB backend unavailable");
    // The SMB service sends one document; only a PDF's copies (made before)
    // reach an SMB printer.
    if (out.options.copies > 1) return Failed("copies of this format cannot be made for an SMB printer; document not sent");
    if (base::Status st = store->Sending(ctx, out.id); !st) return NotSent(st);
    return smb->Deliver(ctx, path, printer, out);
  }
  if (!direct) return Failed("direct backend unavailable");
  return direct->Deliver(ctx, path, printer, out);
}

}  // namespace zivudez::printing
