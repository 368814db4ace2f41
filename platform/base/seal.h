// Sealed secrets: AES-256-GCM under a 32-byte key file per purpose. A sealed
// value is a 12-byte random nonce, then the ciphertext and the 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::base {

// The random nonce a sealed value starts with.
inline constexpr size_t kSealNonceSize = 12;
// The key's size.
inline constexpr size_t kSealKeySize = 32;

// Key file refusals; each caller answers them with its own text.
extern const Error ErrKeyNotPrivate;  // not a regular file, a symbolic link, or group/other bits set
extern const Error ErrKeyInvalid;     // not exactly 32 bytes

// Reads the 32-byte key at `path`, creating it on first use: random bytes
// written to a private temporary, synced, and linked into place, so a crash
// never leaves a short key and a key that appeared meanwhile is kept.
// The open file is checked: a regular file, exactly 32 bytes, then no group
// or other bits. A symbolic link is refused unless `follow_links`.
Result<std::string> LoadOrCreateKey(const std::string& path, bool follow_links = false);

class Sealer {
 public:
  // `key` must be 32 bytes.
  static Result<Sealer> FromKey(std::string key);
  static Result<Sealer> LoadOrCreate(const std::string& path);

  // `aad` binds the sealed value to its owner (a printer id, say).
  Result<std::string> Seal(std::string_view plaintext, std::string_view aad = {}) const;
  // Fails for a value sealed under another key or other additional data.
  Result<std::string> Open(std::string_view sealed, std::string_view aad = {}) const;

 private:
  // `key` is kSealKeySize bytes.
  explicit Sealer(std::string_view key);
  std::array<unsigned char, kSealKeySize> key_{};
};

}  // namespace zivudez::base
