// The IPP printer endpoint: every printer of the job store is an IPP
// printer at /ipp/printers/{id}. Requests are decoded as they stream in; the
// document that follows the attributes goes from the same stream into the
// spool. The endpoint identifies its callers itself.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "internal/queue/store.h"
#include "internal/server/ipp.h"
#include "internal/server/server.h"
#include "platform/base/strings.h"
#include "platform/mime/sniff.h"
#include "platform/net/url.h"

namespace zivudez::server {

using base::Error;
using base::Result;
using ipp::ValueTag;

namespace {

// What the decoder asks for is a few bytes at a time; the body is read in
// pieces of this size behind it.
constexpr size_t kReadPiece = 16384;
constexpr size_t kMaxTitleBytes = 255;
// The longest text value IPP allows.
constexpr size_t kMaxTextBytes = 1023;
constexpr std::string_view kRawData = "application/octet-stream";

// Made when needed: the store's sentinel lives in another file.
Error BodyTooLarge() { return Error::WithCause("IPP request body too large", queue::ErrTooLarge); }

// The request body behind the decoder and then the document: buffered for
// the decoder's small reads, and capped as a whole. A body declared longer
// than the cap is refused as too large as soon as the document is read.
class RequestBody {
 public:
  explicit RequestBody(http::Body& body) : body_(body), declared_(body.Length()) {
    oversized_ = declared_ && *declared_ > kMaxIPPBodyBytes;
  }

  Result<size_t> Read(void* buf, size_t n) {
    if (n == 0) return size_t{0};
    if (pos_ == buf_.size()) {
      if (n >= kReadPiece) return Fill(buf, n);
      // No more room than the rest of a declared body (one byte to see
      // its end): most requests are a few hundred bytes.
      size_t piece = kReadPiece;
      if (declared_ && *declared_ >= total_) piece = static_cast<size_t>(std::min<uint64_t>(piece, *declared_ - total_ + 1));
      buf_.resize(piece);
      pos_ = 0;
      Result<size_t> got = Fill(buf_.data(), buf_.size());
      buf_.resize(got ? *got : 0);
      if (!got) return got.error();
      if (*got == 0) return size_t{0};
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // The rest of the body, as the job store reads it.
  Result<size_t> ReadDocument(void* buf, size_t n) {
    if (oversized_) return BodyTooLarge();
    return Read(buf, n);
  }

  // The first `n` bytes of the document, fewer when it is shorter; they
  // stay in the buffer for ReadDocument, so the document is read once.
  Result<std::string_view> DocumentHead(size_t n) {
    if (oversized_) return BodyTooLarge();
    buf_.erase(0, pos_);
    pos_ = 0;
    while (buf_.size() < n) {
      const size_t had = buf_.size();
      buf_.resize(n);
      Result<size_t> got = Fill(buf_.data() + had, n - had);
      buf_.resize(had + (got ? *got : 0));
      if (!got) return got.error();
      if (*got == 0) break;
    }
    return std::string_view(buf_).substr(0, n);
  }

 private:
  Result<size_t> Fill(void* dst, size_t n) {
    if (total_ >= kMaxIPPBodyBytes) {
      char probe;
      ZV_ASSIGN(size_t got, body_.Read(&probe, 1));
      if (got == 0) return size_t{0};
      return BodyTooLarge();
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, kMaxIPPBodyBytes - total_));
    ZV_ASSIGN(size_t got, body_.Read(dst, n));
    total_ += got;
    return got;
  }

  http::Body& body_;
  const std::optional<uint64_t> declared_;
  bool oversized_ = false;
  uint64_t total_ = 0;
  std::string buf_;
  size_t pos_ = 0;
};

// A plain-text answer given before the request was taken: the client may
// still be sending, so the connection closes after it. A 503 says when to
// try again.
void Refuse(http::ResponseWriter& w, std::string_view text, int status) {
  w.header().Set("Connection", "close");
  if (status == 503) return respondUnavailable(w, text);
  http::Error(w, text, status);
}

const ipp::AttributeList& GroupOf(const ipp::Message& m, ipp::GroupTag tag) {
  static const ipp::AttributeList kEmpty;
  const ipp::Group* g = m.FindGroup(tag);
  return g == nullptr ? kEmpty : *g;
}

// A decimal number of at most the IPP job number range; nullopt otherwise.
std::optional<int64_t> Decimal(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Text cut to `limit` bytes, never inside a UTF-8 sequence.
std::string CutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// What IPP clients see as ended: a job in state unknown is aborted for
// them, so that a desktop stops waiting on it.
bool Completed(std::string_view state) {
  return state == queue::kSubmitted || state == queue::kFailed || state == queue::kUnknown ||
         state == queue::kCanceled;
}

// The path of a job URI, whatever its scheme and host; "" when it has none.
std::string_view URIPath(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

constexpr std::string_view kNotText = "document format unsupported: the document is not plain text throughout";

// How a document is taken: the format it is stored and delivered as, or
// the text of its refusal.
struct Taken {
  std::string format;
  std::string refusal;
};

// The bytes decide what a document is. A format the request names must be
// what they show. A document without one is taken as what they show where
// the printer takes that, else as raw data where the printer takes raw
// data, else refused. A watermarked printer takes PDF alone. An empty
// document is left to the job store, which refuses it.
Taken TakeDocument(const queue::Printer& printer, std::string_view named, bool watermark, std::string_view head) {
  if (head.empty()) return {std::string(named.empty() ? kRawData : named), ""};
  const mime::Sniffed seen = mime::SniffDocument(head, head.size() < mime::kSniffBytes);
  const std::string shown = seen.type.empty() ? "of a type not recognised" : std::string(seen.type);
  Taken taken;
  if (!named.empty()) {
    if (seen.type != named) {
      return {"", "document format does not match the document: " + std::string(named) + " named, the document is " + shown};
    }
    taken.format = named;
  } else if (!seen.type.empty() && offersFormat(printer, seen.type)) {
    taken.format = seen.type;
  } else if (offersFormat(printer, kRawData)) {
    taken.format = kRawData;
  } else {
    return {"", "document format unsupported: the document is " + shown};
  }
  if (watermark && taken.format != "application/pdf") return {"", "watermark requires PDF"};
  return taken;
}

// The job attributes a request's requested-attributes names: every one
// for "all" or "job-description" (the endpoint has no job template
// attributes to tell), or the given ones when it names none; none given
// stands for every one.
class Wanted {
 public:
  Wanted(const ipp::AttributeList& op, std::initializer_list<std::string_view> fallback) {
    const ipp::Attribute* asked = op.Find("requested-attributes");
    if (asked == nullptr) {
      names_.insert(fallback.begin(), fallback.end());
      all_ = names_.empty();
      return;
    }
    for (const ipp::Value& v : asked->values) {
      std::optional<std::string_view> name = v.AsString();
      if (!name) continue;
      if (*name == "all" || *name == "job-description") all_ = true;
      names_.emplace(*name);
    }
  }
  bool Has(std::string_view name) const { return all_ || names_.count(name) > 0; }
  bool Times() const { return Has("time-at-creation") || Has("time-at-processing") || Has("time-at-completed"); }

 private:
  bool all_ = false;
  std::set<std::string, std::less<>> names_;
};

int32_t UnixSeconds(base::SysTime t) {
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The addresses a snapshot keeps an encoded printer group for; a caller
// that names the server by yet another is answered with one made for it
// alone.
constexpr size_t kEncodedGroups = 8;

// Attributes as Encode writes them inside a group: between the group's tag
// and the next tag.
Result<std::string> EncodedAttributes(std::vector<ipp::Attribute> attributes) {
  ipp::Message m;
  m.AddGroup(ipp::GroupTag::kPrinter).attributes = std::move(attributes);
  ZV_ASSIGN(std::string encoded, ipp::Encode(m));
  // The message header (8 bytes) and the group tag before, the
  // end-of-attributes tag after.
  return encoded.substr(9, encoded.size() - 10);
}

// An anonymous caller's printer group for the address it knows the server
// by, encoded once per snapshot; nullptr when it cannot be made, which
// leaves the answer to the group made for the request.
std::shared_ptr<const ippPrinter::EncodedGroup> EncodedPrinterGroup(const Server& server, const http::Request& req,
                                                                    const ippPrinter& snapshot,
                                                                    const std::string& printer_uri) {
  std::string base = server.baseURL(req);
  {
    std::lock_guard lock(snapshot.encoded_mu);
    for (const auto& kept : snapshot.encoded) {
      if (kept->base == base) return kept;
    }
  }
  ipp::Group group(ipp::GroupTag::kPrinter);
  if (server.printerAttributes(req, snapshot, printer_uri, group)) return nullptr;
  std::vector<ipp::Attribute>& all = group.attributes;
  auto up = std::find_if(all.begin(), all.end(), [](const ipp::Attribute& a) { return a.name == "printer-up-time"; });
  if (up == all.end()) return nullptr;
  Result<std::string> before = EncodedAttributes({std::make_move_iterator(all.begin()), std::make_move_iterator(up)});
  Result<std::string> after = EncodedAttributes({std::make_move_iterator(up + 1), std::make_move_iterator(all.end())});
  if (!before || !after) return nullptr;
  auto made = std::make_shared<const ippPrinter::EncodedGroup>(
      ippPrinter::EncodedGroup{std::move(base), std::move(*before), std::move(*after)});
  std::lock_guard lock(snapshot.encoded_mu);
  if (snapshot.encoded.size() < kEncodedGroups) snapshot.encoded.push_back(made);
  return made;
}

// One request on its way through the operations.
struct Call {
  Server& server;
  http::Request& req;
  const queue::Printer& printer;
  const ippPrinter& snapshot;
  const ipp::Message& request;
  RequestBody& body;
  std::string printer_uri;
  ipp::Message answer;
  ipp::Group* operation = nullptr;
  // The printer group of the answer, encoded, where it is that of an
  // anonymous caller; the answer's own printer group is left empty then.
  std::shared_ptr<const ippPrinter::EncodedGroup> printer_group;

  const ipp::AttributeList& op() const { return GroupOf(request, ipp::GroupTag::kOperation); }
  // The caller the endpoint placed in the context; empty when anonymous.
  auth::Identity caller() const { return server.identity(req).value_or(auth::Identity{}); }

  void Fail(uint16_t status, std::string_view text) {
    answer.code = status;
    add(*operation, "status-message", ValueTag::kTextWithoutLanguage, std::string(text));
  }
  void Fail(const ippFailure& f) { Fail(f.status, f.message); }

  // The job's group; with `wanted`, only the attributes it names, the
  // job's times among them when it names them.
  void AddJob(int64_t number, const queue::Job& job, const Wanted* wanted = nullptr) {
    ipp::Group& g = answer.AddGroup(ipp::GroupTag::kJob);
    std::optional<JobTimes> times;
    if (wanted != nullptr && wanted->Times()) times = TimesOf(job);
    for (ipp::Attribute& a : ippJob(number, printer_uri, job, times ? &*times : nullptr)) {
      if (wanted == nullptr || wanted->Has(a.name)) g.attributes.push_back(std::move(a));
    }
  }

  // When the job was made, began printing and ended, from its history.
  JobTimes TimesOf(const queue::Job& job) {
    JobTimes t;
    t.now = UnixSeconds(server.IPPClock());
    if (Result<base::SysTime> created = base::ParseTime(job.created_at)) t.created = UnixSeconds(*created);
    Result<std::vector<queue::Event>> events = server.Store->Events(req.context, job.id);
    for (const queue::Event& e : events ? *events : std::vector<queue::Event>{}) {
      Result<base::SysTime> at = base::ParseTime(e.at);
      if (!at) continue;
      if (e.state == queue::kProcessing && !t.processing) t.processing = UnixSeconds(*at);
      if (Completed(job.state) && Completed(e.state)) t.completed = UnixSeconds(*at);
    }
    return t;
  }

  // The job of an IPP job number, when it is this printer's and the
  // caller's (or the caller is an administrator).
  std::optional<queue::Job> OwnJob(int64_t number) {
    Result<queue::Job> job = server.Store->IPPJob(req.context, number);
    auth::Identity who = caller();
    if (!job || job->printer_id != printer.id || (!who.admin && job->owner != who.user)) {
      Fail(ipp::kClientErrorNotFound, "job not found");
      return std::nullopt;
    }
    Expire(*job);
    return std::move(*job);
  }

  // A Create-Job's job that waited too long for its document is aborted
  // as it is seen, should the delivery pool's sweep not have come to it
  // yet: it no longer takes one, and clients see it ended.
  void Expire(queue::Job& job) {
    if (job.state != queue::kHeld) return;
    Result<base::SysTime> created = base::ParseTime(job.created_at);
    if (!created || server.IPPClock() - *created < queue::kIPPDocumentWait) return;
    if (server.Store->AbortIPP(req.context, job.id)) {
      job.state = std::string(queue::kFailed);
      job.detail = std::string(queue::kNoIPPDocument);
    }
  }

  void Dispatch();
  void JobPath();
  void JobLookup();
  void JobList();
};

void Call::Dispatch() {
  switch (request.code) {
    case ipp::kPrintJob:
    case ipp::kValidateJob:
    case ipp::kCreateJob:
    case ipp::kSendDocument:
      JobPath();
      break;
    case ipp::kCancelJob:
    case ipp::kGetJobAttributes:
      JobLookup();
      break;
    case ipp::kGetJobs:
      JobList();
      break;
    case ipp::kGetPrinterAttributes: {
      ipp::Group& group = answer.AddGroup(ipp::GroupTag::kPrinter);
      if (caller().user.empty()) {
        printer_group = EncodedPrinterGroup(server, req, snapshot, printer_uri);
        if (printer_group) break;
      }
      if (std::optional<ippFailure> failed = server.printerAttributes(req, snapshot, printer_uri, group)) {
        Fail(*failed);
      }
      break;
    }
    default:
      Fail(ipp::kServerErrorOperationNotSupported, "operation unsupported");
  }
}

void Call::JobPath() {
  const uint16_t operation_id = request.code;
  const ipp::AttributeList& attrs = op();

  // 1-3. The document: a format the printer takes, PDF under a watermark,
  // uncompressed. A document without a format, or sent as raw data, is
  // taken as what its bytes are when it comes (step 9); a Create-Job's job
  // without one waits for its document as raw data until then, and a
  // Validate-Job without one asks about the printer's default.
  if (!snapshot.watermark) return Fail(ipp::kServerErrorInternalError, "cannot read policy");
  const bool watermarked = *snapshot.watermark;
  std::string format = strAttr(attrs, "document-format");
  if (format.empty() && operation_id == ipp::kValidateJob) format = documentFormatDefault(printer, watermarked);
  const bool by_content = format.empty() || (format == kRawData && operation_id != ipp::kValidateJob);
  if (by_content) {
    format = std::string(kRawData);
  } else {
    if (!offersFormat(printer, format)) return Fail(ipp::kClientErrorDocumentFormatNotSupported, "document format unsupported");
    if (watermarked && format != "application/pdf") {
      return Fail(ipp::kClientErrorDocumentFormatNotSupported, "watermark requires PDF");
    }
  }
  std::string compression = strAttr(attrs, "compression");
  if (!compression.empty() && compression != "none") {
    return Fail(ipp::kClientErrorCompressionNotSupported, "compression unsupported");
  }

  // 4-6. The options; Validate-Job ends here. A job attribute without a
  // rule, or with a value the printer cannot honour, leaves the printer's
  // default in its place and is named in the answer; with fidelity asked,
  // it refuses the job instead.
  Result<printDefaults> defaults = server.defaultsFor(req, snapshot);
  if (!defaults) return Fail(ipp::kServerErrorInternalError, "cannot read PPD defaults");
  const ipp::Value* fidelity_value = attribute(attrs, "ipp-attribute-fidelity");
  const bool fidelity = fidelity_value != nullptr && fidelity_value->AsBoolean() == std::optional<bool>(true);
  std::vector<const ipp::Attribute*> substituted;
  Result<queue::PrintOptions> options = selected(*defaults, GroupOf(request, ipp::GroupTag::kJob), &substituted);
  if (!substituted.empty()) {
    // In the request's order: a value as it was asked, an unknown name
    // once.
    ipp::Group& group = answer.AddGroup(ipp::GroupTag::kUnsupported);
    std::set<std::string_view> unknown;
    for (const ipp::Attribute* a : substituted) {
      if (knownJobAttribute(a->name)) {
        group.attributes.push_back(*a);
      } else if (unknown.insert(a->name).second) {
        group.Add(a->name, ipp::Value::OutOfBand(ValueTag::kUnsupported));
      }
    }
    if (fidelity) {
      return Fail(ipp::kClientErrorAttributesOrValuesNotSupported, "print options not supported by the selected PPD");
    }
    answer.code = ipp::kSuccessfulOkIgnoredOrSubstitutedAttributes;
  }
  if (!options) {
    return Fail(ipp::kClientErrorAttributesOrValuesNotSupported, "print options not supported by the selected PPD");
  }
  if (operation_id == ipp::kValidateJob) return;

  // 7. The title: one line of text both databases store alike, cut to a
  // name's 255 bytes at a character's end as IPP's name(MAX) has it.
  std::string title = strAttr(attrs, "job-name");
  if (title.empty()) title = "IPP document";
  if (base::HasLineBreakOrNul(title) || !base::ValidUTF8(title)) {
    return Fail(ipp::kClientErrorBadRequest, "invalid job title");
  }
  title = CutText(title, kMaxTitleBytes);

  // 8. Follow-me.
  auth::Identity who = caller();
  Result<queue::PrintOptions> held = server.holdOptions(req.context, who.user, *options);
  if (!held) return Fail(ipp::kServerErrorServiceUnavailable, "personal settings unavailable");

  // 9-10. Into the job store, as what the document's bytes are.
  const std::string_view named = by_content ? std::string_view() : std::string_view(format);
  Taken taken;
  // False once the answer says why not; a refusal's text is in `taken`.
  auto take = [&]() -> bool {
    Result<std::string_view> head = body.DocumentHead(mime::kSniffBytes);
    if (!head && base::Is(head.error(), queue::ErrTooLarge)) {
      taken.refusal = queue::ErrTooLarge.message();
      Fail(ipp::kClientErrorRequestEntityTooLarge, "document too large");
      return false;
    }
    if (!head) {
      Fail(ipp::kServerErrorInternalError, "cannot accept document");
      return false;
    }
    taken = TakeDocument(printer, named, watermarked, *head);
    if (taken.refusal.empty()) return true;
    Fail(ipp::kClientErrorDocumentFormatNotSupported, taken.refusal);
    return false;
  };
  // A document taken as text is text to its end.
  queue::Reader document = [this, &taken](void* buf, size_t n) -> Result<size_t> {
    ZV_ASSIGN(size_t got, body.ReadDocument(buf, n));
    if (taken.format == mime::kPlainText && !mime::PlainTextBytes(std::string_view(static_cast<char*>(buf), got))) {
      return Error::WithCause(std::string(kNotText), queue::ErrDocumentRefused);
    }
    return got;
  };
  Result<queue::Job> job = Error::New("no operation");
  int64_t number = 0;  // the IPP job number, where the intake gives it
  if (operation_id == ipp::kCreateJob) {
    job = server.Store->ReserveIPPOptions(req.context, printer.id, who.user, title, format, *held);
  } else if (operation_id == ipp::kSendDocument) {
    number = intAttr(attrs, "job-id");
    std::optional<queue::Job> reserved = OwnJob(number);
    if (!reserved) return;
    if (reserved->state != queue::kHeld) return Fail(ipp::kClientErrorNotPossible, "job is not waiting for a document");
    const ipp::Value* last = attribute(attrs, "last-document");
    if (last == nullptr || last->AsBoolean() != std::optional<bool>(true)) {
      return Fail(ipp::kServerErrorMultipleDocumentJobsNotSupported, "only one final document is supported");
    }
    if (!take()) {
      // The job gets no other document: it ends, saying why.
      if (!taken.refusal.empty()) (void)server.Store->RefuseIPP(req.context, reserved->id, taken.refusal);
      return;
    }
    job = server.Store->SendIPP(req.context, taken.format, document, *reserved);
    // Another Send-Document took the job meanwhile.
    if (!job && base::Is(job.error(), queue::ErrConflict)) {
      return Fail(ipp::kClientErrorNotPossible, "job is not waiting for a document");
    }
  } else {
    if (!take()) return;
    job = server.Store->SubmitIPP(req.context, printer, who.user, title, taken.format, document, *held, &number);
  }
  if (!job) {
    if (base::Is(job.error(), queue::ErrTooLarge)) return Fail(ipp::kClientErrorRequestEntityTooLarge, "document too large");
    if (base::Is(job.error(), queue::ErrDocumentRefused))
      return Fail(ipp::kClientErrorDocumentFormatNotSupported, job.error().message());
    if (base::Is(job.error(), queue::ErrOutcomeUnknown))
      return Fail(ipp::kServerErrorInternalError, queue::ErrOutcomeUnknown.message());
    if (base::Is(job.error(), database::ErrStopped))
      return Fail(ipp::kServerErrorServiceUnavailable, database::ErrStopped.message());
    if (Unavailable(job.error())) return Fail(ipp::kServerErrorServiceUnavailable, "job store unavailable");
    return Fail(ipp::kServerErrorInternalError, "cannot accept document");
  }

  // 11. The job group.
  if (number == 0) {
    Result<int64_t> stored = server.Store->IPPNumber(req.context, job->id);
    if (!stored) return Fail(ipp::kServerErrorInternalError, "accepted; cannot retrieve job id; do not retry blindly");
    number = *stored;
  }
  AddJob(number, *job);
}

void Call::JobLookup() {
  const ipp::AttributeList& attrs = op();
  int64_t n = intAttr(attrs, "job-id");
  std::string in_path = req.PathValue("job");
  if (!in_path.empty()) {
    std::optional<int64_t> path_number = Decimal(in_path);
    if (!path_number) return Fail(ipp::kClientErrorBadRequest, "job identifier mismatch");
    if (n == 0) n = *path_number;
    if (n != *path_number) return Fail(ipp::kClientErrorBadRequest, "job identifier mismatch");
  }
  if (n == 0) {
    // Whatever scheme and host the client knows the printer by.
    std::string uri = strAttr(attrs, "job-uri");
    std::string_view path = URIPath(uri);
    std::string prefix = "/ipp/printers/" + printer.id + "/jobs/";
    if (base::HasPrefix(path, prefix)) n = Decimal(path.substr(prefix.size())).value_or(0);
  }
  std::optional<queue::Job> job = OwnJob(n);
  if (!job) return;
  if (request.code == ipp::kCancelJob) {
    if (!server.Store->CancelIPP(req.context, job->id, caller().user)) {
      return Fail(ipp::kClientErrorNotPossible, "only queued jobs can be canceled");
    }
    job->state = std::string(queue::kCanceled);
  }
  if (request.code == ipp::kCancelJob) return AddJob(n, *job);
  const Wanted wanted(op(), {});
  AddJob(n, *job, &wanted);
}

// Get-Jobs: the caller's jobs of this printer (every owner's for an
// administrator, unless my-jobs is true), those which-jobs names, at most
// `limit` of them, with job-id and job-uri unless requested-attributes
// names others.
void Call::JobList() {
  std::vector<int64_t> numbers;
  Result<std::vector<queue::Job>> jobs = server.visibleJobs(req, &numbers);
  if (!jobs && Unavailable(jobs.error())) return Fail(ipp::kServerErrorServiceUnavailable, "job store unavailable");
  if (!jobs) return Fail(ipp::kServerErrorInternalError, "cannot list jobs");
  const std::string which = strAttr(op(), "which-jobs");
  const ipp::Value* my_jobs = attribute(op(), "my-jobs");
  const bool mine = my_jobs != nullptr && my_jobs->AsBoolean() == std::optional<bool>(true);
  const int32_t limit = intAttr(op(), "limit");
  const std::string user = caller().user;
  const Wanted wanted(op(), {"job-id", "job-uri"});
  size_t listed = 0;
  for (size_t i = 0; i < jobs->size() && i < numbers.size(); i++) {
    if (limit > 0 && listed == static_cast<size_t>(limit)) break;
    queue::Job& job = (*jobs)[i];
    if (job.printer_id != printer.id || numbers[i] == 0) continue;
    if (mine && job.owner != user) continue;
    Expire(job);
    if (which != "all" && (which == "completed") != Completed(job.state)) continue;
    AddJob(numbers[i], job, &wanted);
    ++listed;
  }
}

}  // namespace

std::vector<ipp::Attribute> ippJob(int64_t number, const std::string& printer_uri, const queue::Job& job,
                                   const JobTimes* times) {
  struct Shown {
    int32_t state;
    const char* reason;
  };
  const std::string_view s = job.state;
  Shown shown{9, "job-completed-successfully"};
  if (s == queue::kQueued) {
    shown = {3, "job-queued"};
  } else if (s == queue::kHeld || s == queue::kHeldRelease || s == queue::kReceiving) {
    shown = {4, "job-incoming"};
  } else if (s == queue::kProcessing) {
    shown = {5, "job-printing"};
  } else if (s == queue::kCanceled) {
    shown = {7, "job-canceled-by-user"};
  } else if (s == queue::kFailed || s == queue::kUnknown) {
    // A job whose outcome is unknown has ended for the client too: it
    // waits no longer, and the detail says what to verify.
    shown = {8, "aborted-by-system"};
  }
  ipp::AttributeList g;
  g.Add("job-id", ipp::Value::Integer(static_cast<int32_t>(number)));
  add(g, "job-uri", ValueTag::kUri, printer_uri + "/jobs/" + std::to_string(number));
  add(g, "job-printer-uri", ValueTag::kUri, printer_uri);
  add(g, "job-name", ValueTag::kNameWithoutLanguage, job.title);
  add(g, "job-originating-user-name", ValueTag::kNameWithoutLanguage, job.owner);
  g.Add("job-state", ipp::Value::Enum(shown.state));
  add(g, "job-state-reasons", ValueTag::kKeyword, shown.reason);
  add(g, "job-state-message", ValueTag::kTextWithoutLanguage, CutText(job.detail, kMaxTextBytes));
  if (times != nullptr) {
    auto at = [](std::optional<int64_t> t) {
      return t ? ipp::Value::Integer(static_cast<int32_t>(*t)) : ipp::Value::NoValue();
    };
    g.Add("time-at-creation", ipp::Value::Integer(static_cast<int32_t>(times->created)));
    g.Add("time-at-processing", at(times->processing));
    g.Add("time-at-completed", at(times->completed));
    g.Add("job-printer-up-time", ipp::Value::Integer(static_cast<int32_t>(times->now)));
  }
  return std::move(g.attributes);
}

std::optional<auth::Identity> Server::ippIdentity(http::ResponseWriter& w, const http::Request& req,
                                                  bool* unavailable) {
  // 1. A session, the token, or an identity already placed.
  if (std::optional<auth::Identity> who = identity(req)) return who;
  // 2. With Kerberos single sign-on, Negotiate alone.
  if (SSO != nullptr) return negotiate(w, req);
  // 3. Basic, over TLS or from a loopback peer only.
  if (!req.tls) {
    Result<std::pair<std::string, std::string>> peer = net::SplitHostPort(req.remote_address);
    if (!peer || !net::IsIPLiteral(peer->first) || !net::IsLoopbackIP(peer->first)) return std::nullopt;
  }
  std::optional<http::Request::BasicCredentials> basic = req.BasicAuth();
  if (!basic) return std::nullopt;
  Result<auth::Identity> who = cachedCredentials(req, basic->user, basic->password);
  // A directory that did not answer has not refused the credentials.
  if (!who && unavailable != nullptr) *unavailable = Unavailable(who.error());
  if (!who) return std::nullopt;
  return std::move(*who);
}

namespace {

// The length of the IPP message header and attribute section at the start
// of `body`, up to its end-of-attributes tag; 0 while more bytes are
// needed, SIZE_MAX when what has come is no such section.
size_t AttributeSectionEnd(std::string_view body) {
  auto u16 = [&](size_t at) { return size_t{static_cast<uint8_t>(body[at])} << 8 | static_cast<uint8_t>(body[at + 1]); };
  size_t at = 8;  // version, operation, request-id
  while (at < body.size()) {
    const auto tag = static_cast<uint8_t>(body[at]);
    if (tag == 0x03) return at + 1;
    if (tag < 0x10) {  // a group delimiter
      ++at;
      continue;
    }
    // A value: its tag, name and value, each length first.
    if (at + 3 > body.size()) return 0;
    const size_t value_length_at = at + 3 + u16(at + 1);
    if (value_length_at + 2 > body.size()) return 0;
    at = value_length_at + 2 + u16(value_length_at);
    if (at > kMaxIPPHeaderBytes) return SIZE_MAX;
  }
  return 0;
}

}  // namespace

http::Screening Server::ippScreen(const http::Request& req, std::string_view start, bool whole) const {
  // What the handler refuses anyway, it refuses with its own answer.
  std::optional<std::string> media = ParseMediaType(req.header.Get("Content-Type"));
  if (!media || *media != "application/ipp") return {};
  // The operation and the attributes come within the head's deadline.
  const size_t end = AttributeSectionEnd(start);
  if (end == 0 && !whole) return {start.size() + 1, std::nullopt};
  if (end == 0 || end == SIZE_MAX) return {};
  // Only a printer's attributes are answered without credentials: any
  // other operation without them is challenged before its document comes.
  // Credentials it does carry are the handler's to check.
  const auto operation = static_cast<uint16_t>(static_cast<uint8_t>(start[2]) << 8 | static_cast<uint8_t>(start[3]));
  if (operation == ipp::kGetPrinterAttributes || req.header.Has("Authorization") || req.header.Has("Cookie")) return {};
  http::EarlyAnswer answer;
  answer.status = 401;
  answer.header.Set("WWW-Authenticate", challengeField());
  answer.header.Set("X-Content-Type-Options", "nosniff");
  answer.body = "authentication required\n";
  return {0, std::move(answer)};
}

void Server::ipp(http::Request& req, http::ResponseWriter& w) {
  // 1-2. An IPP message for a printer that exists, before the body is read.
  std::optional<std::string> media = ParseMediaType(req.header.Get("Content-Type"));
  if (!media || *media != "application/ipp") return Refuse(w, "application/ipp required", 415);
  if (Store == nullptr) return Refuse(w, "job store unavailable", 503);
  Result<std::shared_ptr<const ippPrinter>> snapshot = ippSnapshot(req.context, req.PathValue("id"));
  if (!snapshot && Unavailable(snapshot.error())) return Refuse(w, "job store unavailable", 503);
  if (!snapshot) return Refuse(w, "printer not found", 404);
  const queue::Printer* printer = &(*snapshot)->printer;

  // 3. The attributes, decoded from the stream; the document stays in it.
  RequestBody body(req.body());
  Result<ipp::Message> request =
      ipp::DecodeStream([&body](void* buf, size_t n) { return body.Read(buf, n); }, kMaxIPPHeaderBytes);
  if (!request) return Refuse(w, "invalid or oversized IPP header", 400);

  // 4-6. The caller; one who sent no credentials still gets a printer's
  // attributes, which describe it to a client setting up a queue whatever
  // its access rule. Credentials that were refused are challenged.
  bool unavailable = false;
  std::optional<auth::Identity> who = ippIdentity(w, req, &unavailable);
  if (!who && unavailable) return Refuse(w, "directory lookup unavailable", 503);
  if (!who) {
    bool anonymous = request->code == ipp::kGetPrinterAttributes && !req.header.Has("Authorization");
    if (!anonymous) {
      if (!w.header().Has("WWW-Authenticate")) challenge(w);
      return Refuse(w, "authentication required", 401);
    }
  }

  // 7-8. From here the caller is the one in the context.
  req.context = WithIdentity(req.context, who.value_or(auth::Identity{}));
  if (who) {
    Result<bool> allowed = mayUse(req.context, who, *printer);
    if (!allowed) return Refuse(w, "job store unavailable", 503);
    if (!*allowed) return Refuse(w, "printer not found", 404);
  }

  // 9. The operation.
  Call call{*this, req, *printer, **snapshot, *request, body, ippBaseURI(baseURL(req)) + "/ipp/printers/" + printer->id, {}, nullptr, nullptr};
  call.answer.version_major = request->version_major;
  call.answer.version_minor = request->version_minor;
  call.answer.code = ipp::kSuccessfulOk;
  call.answer.request_id = request->request_id;
  call.operation = &call.answer.AddOperationGroup("en");
  // A request-id runs from 1 to 2^31-1.
  if (request->request_id <= 0) {
    call.Fail(ipp::kClientErrorBadRequest, "invalid request-id");
  } else {
    call.Dispatch();
  }

  // 10. The answer. An encoded printer group goes in place of the empty
  // one that ends it, with the up time of now.
  Result<std::string> encoded = ipp::Encode(call.answer);
  if (encoded && call.printer_group) {
    Result<std::string> up = EncodedAttributes({ipp::Attribute{"printer-up-time", {ipp::Value::Integer(UnixSeconds(IPPClock()))}}});
    if (!up) encoded = up.error();
    if (encoded) {
      encoded->pop_back();
      encoded->append(call.printer_group->before_up_time).append(*up).append(call.printer_group->after_up_time);
      encoded->push_back(static_cast<char>(ipp::GroupTag::kEndOfAttributes));
    }
  }
  if (!encoded) return http::Error(w, "response error", 500);
  w.header().Set("Content-Type", "application/ipp");
  w.header().Set("Content-Length", std::to_string(encoded->size()));
  w.WriteHeader(200);
  (void)w.Write(*encoded);
}

}  // namespace zivudez::server
