// Archive fixtures for tests: tar, ZIP, gzip and xz built in memory.
#pragma once

#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace zivudez::archive::testing {

struct File {
  enum class Type { kRegular, kDirectory, kSymlink, kHardlink };
  File(std::string n, std::string d = "", Type t = Type::kRegular, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  Type type;
  std::string link;  // target of a link
};

// A pax tar archive of the files; `global_comment` non-empty adds a pax
// global header first (as source-hosting archives carry).
std::string Tar(const std::vector<File>& files, std::string_view global_comment = "");
// One ustar header block (512 bytes) for an entry of `size` bytes; the data
// and its padding to 512 bytes follow it in the archive.
std::string UstarHeader(std::string_view name, uint64_t size, char type = '0');
// The end-of-archive marker: two zero blocks.
inline std::string TarEnd() { return std::string(1024, '\0'); }
// A tar archive of `count` empty regular files named f<i>.
std::string TarOfEmptyFiles(uint64_t count);
std::string Zip(const std::vector<File>& files);
std::string Gzip(std::string_view data, int level = 6);
// xz with an LZMA2 dictionary of `dict_size` bytes.
std::string Xz(std::string_view data, uint32_t dict_size);

}  // namespace zivudez::archive::testing
