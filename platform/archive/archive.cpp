/*
 * Drives one libarchive read handle per walker and turns its C calls into results. An Open
 * function enables the formats it accepts and attaches the bytes, Next moves to a header, and Read
 * drains the data of the entry Next returned last. Tar bytes are pulled from the caller's Reader
 * through a callback, while ZIP and ar are read straight from the caller's memory. Handle, limits,
 * entry count and end flag share one heap-allocated State, whose address libarchive keeps for the
 * callback.
 */
#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>

namespace zivudez::archive {

const base::Error ErrTooManyEntries = base::Error::Sentinel("archive has too many entries");

struct Walker::State {
  struct archive* a = nullptr;
  // Not owned, and set by OpenTar alone: the memory-backed formats never reach the callback.
  Reader* source = nullptr;
  base::Error source_error;  // the first failure of `source`
  WalkLimits limits;
  uint64_t entries = 0;
  bool ended = false;
  // The callback hands libarchive a pointer into this buffer, so the bytes must stay in place
  // until the next callback.
  std::array<char, 64 * 1024> buf{};

  ~State() {
    if (a) archive_read_free(a);
  }

  // libarchive's own text, or the source's error that caused it.
  base::Error Fail(std::string_view op) const {
    // Returning the stored error itself keeps its identity for base::Is, which the text copied
    // into libarchive would lose.
    if (source_error) return source_error;
    const char* msg = archive_error_string(a);
    return base::Error::New(std::string(op) + ": " + (msg ? msg : "unknown error"));
  }

  static la_ssize_t ReadCallback(struct archive* a, void* self, const void** out) {
    auto* st = static_cast<State*>(self);
    auto got = st->source->Read(st->buf.data(), st->buf.size());
    if (!got) {
      if (!st->source_error) st->source_error = got.error();
      archive_set_error(a, EIO, "%s", got.error().message().c_str());
      return -1;
    }
    *out = st->buf.data();
    // A count of 0 is how libarchive learns that the input has ended.
    return static_cast<la_ssize_t>(*got);
  }
};

Walker::Walker(std::unique_ptr<State> state) : state_(std::move(state)) {}
Walker::~Walker() = default;

base::Result<std::unique_ptr<Walker>> Walker::OpenTar(Reader& source, WalkLimits limits) {
  auto st = std::make_unique<State>();
  st->source = &source;
  st->limits = limits;
  st->a = archive_read_new();
  if (!st->a) return base::Error::New("tar: out of memory");
  archive_read_support_format_tar(st->a);
  // An empty stream is an archive without entries, as in tar itself.
  archive_read_support_format_empty(st->a);
  // Opening may already pull bytes, so a source error can surface here as well as in Next. Moving
  // the unique_ptr below leaves the State at the address registered here.
  if (archive_read_open(st->a, st.get(), nullptr, &State::ReadCallback, nullptr) != ARCHIVE_OK)
    return st->Fail("tar");
  return std::unique_ptr<Walker>(new Walker(std::move(st)));
}

base::Result<std::unique_ptr<Walker>> Walker::OpenZip(std::string_view data, WalkLimits limits) {
  auto st = std::make_unique<State>();
  st->limits = limits;
  st->a = archive_read_new();
  if (!st->a) return base::Error::New("zip: out of memory");
  // The seekable reader trusts the central directory, as ZIP readers
  // should; the streaming one would take local headers at their word.
  archive_read_support_format_zip_seekable(st->a);
  if (archive_read_open_memory(st->a, data.data(), data.size()) != ARCHIVE_OK) return st->Fail("zip");
  return std::unique_ptr<Walker>(new Walker(std::move(st)));
}

base::Result<std::unique_ptr<Walker>> Walker::OpenAr(std::string_view data, WalkLimits limits) {
  auto st = std::make_unique<State>();
  st->limits = limits;
  st->a = archive_read_new();
  if (!st->a) return base::Error::New("ar: out of memory");
  archive_read_support_format_ar(st->a);
  if (archive_read_open_memory(st->a, data.data(), data.size()) != ARCHIVE_OK) return st->Fail("ar");
  return std::unique_ptr<Walker>(new Walker(std::move(st)));
}

namespace {

// The prefix of libarchive's errors for the walker's format.
const char* FormatWord(struct archive* a) {
  // The mask drops the variant bits, so ustar, pax and GNU tar share one word.
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      return "zip";
    case ARCHIVE_FORMAT_AR:
      return "ar";
    default:
      return "tar";
  }
}

}  // namespace

base::Result<std::optional<Entry>> Walker::Next() {
  State& s = *state_;
  if (s.ended) return std::optional<Entry>();
  // With max_entries 9 this turns true on the tenth call. Without fail_on_limit the walk ends
  // there unread; otherwise one more header is read to learn whether a tenth entry exists.
  bool at_limit = s.limits.max_entries > 0 && s.entries >= s.limits.max_entries;
  if (at_limit && !s.limits.fail_on_limit) {
    s.ended = true;
    return std::optional<Entry>();
  }
  struct archive_entry* ae = nullptr;
  int rc = archive_read_next_header(s.a, &ae);
  if (rc == ARCHIVE_EOF) {
    s.ended = true;
    return std::optional<Entry>();
  }
  // Must follow the end check, so that an archive with exactly max_entries entries ends normally.
  if (at_limit) return ErrTooManyEntries;
  // Warnings pass: libarchive still delivers a usable header with them.
  if (rc < ARCHIVE_WARN) return s.Fail(FormatWord(s.a));
  Entry e;
  const char* name = archive_entry_pathname(ae);
  // The plain name is null when it cannot be expressed in the current locale. If both forms are
  // missing, the name stays empty.
  if (!name) name = archive_entry_pathname_utf8(ae);
  if (name) e.name = name;
  // A header may leave the size out, so 0 can also mean unknown.
  e.size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : 0;
  switch (archive_entry_filetype(ae)) {
    case AE_IFREG:
      // A hard link is a header without data of its own.
      e.type = archive_entry_hardlink(ae) ? Entry::Type::kOther : Entry::Type::kRegular;
      break;
    case AE_IFDIR:
      e.type = Entry::Type::kDirectory;
      break;
    case AE_IFLNK:
      e.type = Entry::Type::kSymlink;
      break;
    default:
      e.type = Entry::Type::kOther;
  }
  ++s.entries;
  return std::optional<Entry>(std::move(e));
}

base::Result<size_t> Walker::Read(void* buf, size_t n) {
  State& s = *state_;
  // Before the first Next there is no current entry, and after the end none is left; both read as
  // empty data.
  if (s.ended || s.entries == 0 || n == 0) return size_t{0};
  la_ssize_t got = archive_read_data(s.a, buf, n);
  if (got < 0) return s.Fail(FormatWord(s.a));
  return static_cast<size_t>(got);
}

uint64_t Walker::entries() const { return state_->entries; }

int64_t Walker::header_offset() const { return archive_read_header_position(state_->a); }

// Trailing slashes go first, so "a/b/" gives "b"; a name of slashes alone gives an empty view. The
// result points into `name`.
std::string_view BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace zivudez::archive
