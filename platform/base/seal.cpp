/*
 * Keeps a key in a private file and uses it to encrypt and authenticate short values with
 * AES-256-GCM. Loading opens the file, creates it if absent, then checks and reads the opened
 * descriptor. Seal writes nonce, ciphertext and tag into one string, and Open splits it by the
 * same fixed sizes and returns the plaintext only once the tag has matched.
 */
#include "platform/base/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/files.h"
#include "platform/base/ids.h"

namespace zivudez::base {

const Error ErrKeyNotPrivate = Error::Sentinel("key file must be a private regular file");
const Error ErrKeyInvalid = Error::Sentinel("key file must hold exactly 32 bytes");

namespace {

constexpr size_t kKeySize = kSealKeySize;
constexpr size_t kTagSize = 16;

// Frees the context on every return path. The allocation can fail, so users test ctx before the
// first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The order matters: the bytes are synced before link gives them their final name, and the
// directory is synced last so that the name itself survives a crash.
Status CreateKey(const std::string& path) {
  ZV_ASSIGN(std::string key, RandomBytes(kKeySize));
  ZV_ASSIGN(AtomicFile file, AtomicFile::Create(path, 0600));
  ZV_TRY(file.Write(key));
  if (::fsync(file.fd()) != 0) return SysError("sync", file.temp_path(), errno);
  // link() refuses an existing target: a key written by someone else in the
  // meantime wins, and ours is dropped with the temporary.
  if (::link(file.temp_path().c_str(), path.c_str()) != 0 && errno != EEXIST)
    return SysError("create", path, errno);
  file.Abandon();
  // The directory to sync is "keys" for "keys/a.key" and "." for a bare file name.
  size_t slash = path.rfind('/');
  return SyncDir(slash == std::string::npos ? "." : path.substr(0, slash));
}

}  // namespace

Result<std::string> LoadOrCreateKey(const std::string& path, bool follow_links) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
  // check then refuses. O_NOFOLLOW makes a link fail with ELOOP, reported below as not private.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // The file is opened again rather than the new key returned, so if another process linked its
    // key first, both use that one.
    ZV_TRY(CreateKey(path));
    fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) {
    if (errno == ELOOP) return ErrKeyNotPrivate;
    return SysError("open", path, errno);
  }
  // Closes the descriptor on every later return. The checks go through fd, not the path, so they
  // concern the very file that is read.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* p) { ::close(*p); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return ErrKeyNotPrivate;
  // One spare byte exposes files that are too long: 33 bytes or more fill the buffer and fail the
  // size test without being read to the end.
  char buf[kKeySize + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The size is judged before the permissions: a short key is reported as
  // such whatever its mode.
  if (got != kKeySize) return ErrKeyInvalid;
  // Any group or other bit refuses the key: 0640 leaves 040 under this mask.
  if ((st.st_mode & 077) != 0) return ErrKeyNotPrivate;
  return std::string(buf, kKeySize);
}

// Copies 32 bytes without checking the length. FromKey tests it beforehand, and LoadOrCreateKey
// returns no other size.
Sealer::Sealer(std::string_view key) { std::memcpy(key_.data(), key.data(), key_.size()); }

Result<Sealer> Sealer::FromKey(std::string key) {
  if (key.size() != kKeySize) return ErrKeyInvalid;
  return Sealer(key);
}

Result<Sealer> Sealer::LoadOrCreate(const std::string& path) {
  ZV_ASSIGN(std::string key, LoadOrCreateKey(path));
  return Sealer(key);
}

Result<std::string> Sealer::Seal(std::string_view plaintext, std::string_view aad) const {
  // Drawn afresh for each call, because repeating a nonce under one key breaks GCM's secrecy and
  // its authentication.
  ZV_ASSIGN(std::string nonce, RandomBytes(kSealNonceSize));
  CipherCtx c;
  if (!c.ctx) return Error::New("seal: cipher unavailable");
  auto u8 = [](const auto* p) { return reinterpret_cast<const unsigned char*>(p); };
  std::string out = nonce;
  out.resize(kSealNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kSealNonceSize);
  int len = 0;
  // The null output marks additional data, which must go in before the plaintext. The tag can be
  // fetched only after the final step, and lands right behind the ciphertext.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), u8(nonce.data())) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, u8(aad.data()), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.ctx, dst, &len, u8(plaintext.data()), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plaintext.size()) != 1)
    return Error::New("seal: encryption failed");
  return out;
}

Result<std::string> Sealer::Open(std::string_view sealed, std::string_view aad) const {
  // An empty plaintext seals to exactly 28 bytes, 12 of nonce and 16 of tag, and still passes.
  if (sealed.size() < kSealNonceSize + kTagSize) return Error::New("open sealed value: too short");
  CipherCtx c;
  if (!c.ctx) return Error::New("open sealed value: cipher unavailable");
  auto u8 = [](const auto* p) { return reinterpret_cast<const unsigned char*>(p); };
  std::string_view nonce = sealed.substr(0, kSealNonceSize);
  std::string_view body = sealed.substr(kSealNonceSize, sealed.size() - kSealNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The tag must be set before the final step, which compares it. Until then out holds unverified
  // plaintext, so a failure returns the error alone. A wrong key, other additional data and
  // altered bytes all give the same message.
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), u8(nonce.data())) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, u8(aad.data()), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.ctx, dst, &len, u8(body.data()), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + len, &len) != 1)
    return Error::New("open sealed value: authentication failed");
  return out;
}

}  // namespace zivudez::base
