/*
 * Streams stored entries to a descriptor and remembers them for the central directory that ends
 * the archive. An entry passes through begin, which writes a header with zeroed CRC and sizes,
 * then write for its data, then finish, which patches the header and records the entry. Sequential
 * writes advance offset_, while the patch uses pwrite and leaves the file position at the end of
 * the data. The first failure stays in failed_ and blocks further entries and Close.
 */
#include "platform/archive/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "platform/base/files.h"

namespace zivudez::archive {

using base::Error;
using base::Status;

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kMaxEntries = 0xFFFF;
constexpr size_t kMaxName = 0xFFFF;
// Version 1.0: stored entries need nothing newer.
constexpr uint16_t kVersion = 10;

// ZIP integers are little-endian: 0x1234 goes out as 34 12.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The local header; CRC and sizes are zero until the data is written.
std::string LocalHeader(std::string_view name, uint32_t crc, uint32_t size) {
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, kVersion);
  Put16(h, 0);  // flags
  Put16(h, 0);  // method: stored
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, crc);
  Put32(h, size);
  Put32(h, size);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);  // extra
  h.append(name);
  return h;
}

}  // namespace

// failed_ holds OK until something fails, and a Status tests true when it is OK. The condition
// therefore means "no failure yet", and a later error does not replace the first.
Status ZipWriter::fail(Error err) {
  if (failed_) failed_ = err;
  return failed_;
}

Status ZipWriter::write(std::string_view data) {
  // Checked before writing, so offset_ never passes 32 bits and begin() can narrow it without
  // loss.
  if (offset_ + data.size() > kMax32) return fail(Error::New("zip: archive exceeds 4 GiB"));
  if (auto st = base::WriteAll(fd_, data); !st) return fail(st.error());
  offset_ += data.size();
  return base::Ok();
}

Status ZipWriter::begin(std::string_view name, Entry* entry) {
  if (!failed_) return failed_;
  if (closed_) return fail(Error::New("zip: writer closed"));
  if (name.empty() || name.size() > kMaxName) return fail(Error::New("zip: invalid entry name"));
  if (entries_.size() >= kMaxEntries) return fail(Error::New("zip: too many entries"));
  entry->name = std::string(name);
  // Taken before write() moves offset_ past the header.
  entry->offset = static_cast<uint32_t>(offset_);
  return write(LocalHeader(name, 0, 0));
}

Status ZipWriter::finish(Entry entry) {
  // The header's CRC and sizes, written where begin() left zeros.
  std::string fields;
  Put32(fields, entry.crc);
  Put32(fields, entry.size);
  Put32(fields, entry.size);
  // The CRC sits 14 bytes into the header: a signature of 4, then version, flags, method, time and
  // date of 2 each. The descriptor must not be in append mode, where Linux makes pwrite append
  // whatever the offset.
  const off_t at = static_cast<off_t>(entry.offset) + 14;
  size_t done = 0;
  while (done < fields.size()) {
    ssize_t n = ::pwrite(fd_, fields.data() + done, fields.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::SysError("write", "zip", errno));
    }
    done += static_cast<size_t>(n);
  }
  entries_.push_back(std::move(entry));
  return base::Ok();
}

Status ZipWriter::Add(std::string_view name, std::string_view data) {
  Entry entry;
  ZV_TRY(begin(name, &entry));
  if (data.size() > kMax32) return fail(Error::New("zip: entry exceeds 4 GiB"));
  ZV_TRY(write(data));
  entry.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  entry.size = static_cast<uint32_t>(data.size());
  return finish(std::move(entry));
}

Status ZipWriter::AddFile(std::string_view name, const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(base::SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  Entry entry;
  ZV_TRY(begin(name, &entry));
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::SysError("read", path, errno));
    }
    if (n == 0) break;
    // Counting the bytes read, not asking for the file's size, keeps header and data in agreement
    // if the file changes length meanwhile.
    size += static_cast<uint64_t>(n);
    if (size > kMax32) return fail(Error::New("zip: entry exceeds 4 GiB"));
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<size_t>(n));
    ZV_TRY(write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  entry.crc = static_cast<uint32_t>(crc);
  entry.size = static_cast<uint32_t>(size);
  return finish(std::move(entry));
}

Status ZipWriter::Close() {
  if (!failed_) return failed_;
  if (closed_) return base::Ok();
  // Set before the directory is written, so a repeated Close does not write a second one.
  closed_ = true;
  const uint64_t directory = offset_;
  std::string cd;
  for (const Entry& e : entries_) {
    Put32(cd, 0x02014b50);
    Put16(cd, (3 << 8) | kVersion);  // made by: Unix
    Put16(cd, kVersion);
    Put16(cd, 0);  // flags
    Put16(cd, 0);  // method
    Put16(cd, 0);  // time
    Put16(cd, 0);  // date
    Put32(cd, e.crc);
    Put32(cd, e.size);
    Put32(cd, e.size);
    Put16(cd, static_cast<uint16_t>(e.name.size()));
    Put16(cd, 0);  // extra
    Put16(cd, 0);  // comment
    Put16(cd, 0);  // disk
    Put16(cd, 0);  // internal attributes
    // The mode fills the high half: octal 0100600 is 0x8180, giving 0x81800000. Readers take it as
    // a mode because the "made by" host is Unix.
    Put32(cd, 0100600u << 16);  // external: a regular file, mode 0600
    Put32(cd, e.offset);
    cd.append(e.name);
  }
  // The end record takes 22 bytes: 4+2+2+2+2+4+4+2. Checking the total first keeps the casts of
  // directory size and offset from truncating.
  if (directory + cd.size() + 22 > kMax32) return fail(Error::New("zip: archive exceeds 4 GiB"));
  std::string end;
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put16(end, static_cast<uint16_t>(entries_.size()));
  Put32(end, static_cast<uint32_t>(cd.size()));
  Put32(end, static_cast<uint32_t>(directory));
  Put16(end, 0);
  return write(cd + end);
}

}  // namespace zivudez::archive
