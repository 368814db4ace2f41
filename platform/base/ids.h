// Identifiers, machine credentials and the cryptographic primitives they
// rest on (OpenSSL's secure random source, SHA-256, HMAC-SHA256).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace zivudez::base {

// `n` bytes from the system's secure source. A failing source is an error,
// never a silent fallback.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2n lower-case hex digits.
Result<std::string> RandomHex(size_t n);

// An identifier: 16 random bytes as 32 lower-case hex characters.
Result<std::string> NewID();

// A machine credential: 32 random bytes as 64 lower-case hex characters.
// Shown once; stored only as CredentialHash.
Result<std::string> NewCredential();
// Lower-case hex SHA-256 of the credential.
std::string CredentialHash(std::string_view credential);
// Compares a presented credential with a stored hash in constant time.
bool CredentialMatches(std::string_view presented, std::string_view stored_hash);

// Constant-time comparison (time depends only on the lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string SHA256(std::string_view data);     // raw 32 bytes
std::string SHA256Hex(std::string_view data);  // 64 lower-case hex digits
// Only where a protocol fixes it (Kerberos channel bindings); never for
// anything that must resist collisions.
std::string MD5(std::string_view data);  // raw 16 bytes
std::string HMACSHA256(std::string_view key, std::string_view data);  // raw 32 bytes

// SHA-256 over data given in pieces.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Add(std::string_view data);
  // 64 lower-case hex digits of everything added; call once.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zivudez::base
