/*
 * Builds archives in memory with libarchive, zlib and liblzma, aborting the process when writing
 * fails. The tar and ZIP builders follow one path: open a writer whose callback appends to a local
 * string, write the entries, then close and copy the string out. That string is the callback's
 * client data, so it must outlive the writer. Raw ustar headers are laid out by hand, also for the
 * pax global header that goes ahead of libarchive's output.
 */
#include "platform/archive/testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdlib>
#include <cstdio>

namespace zivudez::archive::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "archive fixture: %s\n", what ? what : "failed");
  std::abort();
}

la_ssize_t Append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// libarchive codes fall as they get worse: OK (0) and WARN (-20) pass, FAILED (-25) and FATAL
// (-30) abort.
void Check(struct archive* a, int rc) {
  if (rc < ARCHIVE_WARN) Die(archive_error_string(a));
}

void WriteEntry(struct archive* a, const File& f) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, f.name.c_str());
  // A fixed time keeps the output independent of the clock.
  archive_entry_set_mtime(e, 1700000000, 0);
  switch (f.type) {
    case File::Type::kRegular:
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
      break;
    case File::Type::kDirectory:
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      break;
    case File::Type::kSymlink:
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, f.link.c_str());
      break;
    case File::Type::kHardlink:
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, f.link.c_str());
      break;
  }
  Check(a, archive_write_header(a, e));
  if (f.type == File::Type::kRegular && !f.data.empty()) {
    if (archive_write_data(a, f.data.data(), f.data.size()) < 0) Die(archive_error_string(a));
  }
  archive_entry_free(e);
}

std::string Finish(struct archive* a, const std::string& out) {
  // Closing pushes the buffered rest and the end of the archive through Append into the string
  // that `out` refers to, so the copy must be taken after it.
  Check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

}  // namespace

std::string UstarHeader(std::string_view name, uint64_t size, char type) {
  if (name.size() > 100) Die("ustar name too long");
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  // Writes width-1 zero-padded octal digits and leaves the field's last byte as it was: 0644 in
  // width 8 gives "0000644". The 11 digits of the size field hold sizes below 8 GiB.
  auto octal = [&h](size_t at, size_t width, uint64_t v) {
    std::string digits(width - 1, '0');
    for (size_t i = width - 1; i-- > 0 && v > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
    h.replace(at, width - 1, digits);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  h[156] = type;
  // The length is explicit because the literal holds a NUL, and the literal is split so that the
  // zeros do not join the escape.
  h.replace(257, 8, std::string("ustar\0" "00", 8));
  // The checksum counts its own field as eight spaces, so they go in before the sum. Width 7 then
  // overwrites six of them with digits and leaves two as the terminator.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  return h;
}

std::string Tar(const std::vector<File>& files, std::string_view global_comment) {
  std::string out;
  if (!global_comment.empty()) {
    // A pax global header ('g') with one record.
    std::string record = " comment=" + std::string(global_comment) + "\n";
    // A record's length counts its own digits. Comment "abc" gives 13 bytes plus 2 digits, 15 in
    // all; 98 bytes plus 2 would be 100, which needs a third digit, so the length becomes 101.
    size_t len = record.size();
    size_t digits = std::to_string(len).size();
    len += digits;
    if (std::to_string(len).size() != digits) ++len;
    record = std::to_string(len) + record;
    out += UstarHeader("pax_global_header", record.size(), 'g');
    out += record;
    out.append((512 - record.size() % 512) % 512, '\0');
  }
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Without this the last block would be padded to the writer's full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  Check(a, archive_write_open(a, &out, nullptr, &Append, nullptr));
  for (const auto& f : files) WriteEntry(a, f);
  return Finish(a, out);
}

std::string TarOfEmptyFiles(uint64_t count) {
  std::string out;
  // One 512-byte header for each file plus two zero blocks: 3 files need 2560 bytes.
  out.reserve(static_cast<size_t>(count) * 512 + 1024);
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_in_last_block(a, 1);
  Check(a, archive_write_open(a, &out, nullptr, &Append, nullptr));
  File f("");
  for (uint64_t i = 0; i < count; ++i) {
    f.name = "f" + std::to_string(i);
    WriteEntry(a, f);
  }
  return Finish(a, out);
}

std::string Zip(const std::vector<File>& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  Check(a, archive_write_open(a, &out, nullptr, &Append, nullptr));
  for (const auto& f : files) WriteEntry(a, f);
  return Finish(a, out);
}

std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  // Window bits of 15 plus 16 select the largest window and a gzip wrapper in place of the zlib
  // one.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflate");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Xz(std::string_view data, uint32_t dict_size) {
  lzma_options_lzma opts;
  lzma_lzma_preset(&opts, 0);
  // Set after the preset, which fills in the dictionary size too.
  opts.dict_size = dict_size;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t pos = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    Die("xz");
  out.resize(pos);
  return out;
}

}  // namespace zivudez::archive::testing
