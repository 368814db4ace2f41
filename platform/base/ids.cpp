/*
 * Produces random identifiers and credentials and computes digests, all through OpenSSL. Digests
 * come back as raw bytes in a std::string, and the hex forms pass such bytes through HexEncode. A
 * presented credential is hashed before it is compared, so CredentialMatches only ever sets one
 * hex digest against another stored text.
 */
#include "platform/base/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/base/strings.h"

namespace zivudez::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only as 1. A request for zero bytes skips the call and returns an
  // empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error::New("secure random source failed");
  return out;
}

Result<std::string> RandomHex(size_t n) {
  ZV_ASSIGN(std::string bytes, RandomBytes(n));
  return HexEncode(bytes);
}

Result<std::string> NewID() { return RandomHex(16); }
Result<std::string> NewCredential() { return RandomHex(32); }

std::string SHA256(std::string_view data) {
  // The leading :: on the call below selects OpenSSL's function; the bare name would find this
  // one.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string MD5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return at once, so the timing reveals the length but not the content.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which is kept away from the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct SHA256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Stream::SHA256Stream() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr needs the complete State to delete it.
SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Add(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string SHA256Stream::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the digest, and nothing here starts the context again, so neither Add nor Hex
  // may follow.
  EVP_DigestFinal_ex(state_->ctx, digest, &n);
  return HexEncode(std::string_view(reinterpret_cast<char*>(digest), n));
}

std::string CredentialHash(std::string_view credential) { return SHA256Hex(credential); }

// Lower-casing lets a hash stored in upper-case hex match. A stored text that is not 64 characters
// long, such as an empty one, never matches.
bool CredentialMatches(std::string_view presented, std::string_view stored_hash) {
  return ConstantTimeEqual(CredentialHash(presented), ToLower(stored_hash));
}

}  // namespace zivudez::base
