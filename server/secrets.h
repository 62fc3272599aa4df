// Identifiers and passwords from the cryptographic random source, and the
// salted password hashes the store keeps instead of passwords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace nvsvc {

// 128 random bits as 32 lower-case hexadecimal digits (Installation and Session IDs).
nv::Result<std::string> randomHex128();

// A uniform value in [0, n) (rejection sampling, no modulo bias); n > 0.
nv::Result<uint32_t> randomBelow(uint32_t n);

// Nine digits, the first not zero, so the ID never depends on zero padding.
nv::Result<std::string> newPublicID();
// Six digits, all 1,000,000 values equally likely.
nv::Result<std::string> newSessionPassword();

struct passwordHash {
  std::string salt;  // raw bytes
  std::string hash;  // raw bytes
  int iterations = 0;
};

// PBKDF2-HMAC-SHA256 with a new 16-byte salt.
nv::Result<passwordHash> hashPassword(std::string_view password, int iterations);
// Recomputes with the stored salt and compares in constant time.
bool checkPassword(std::string_view password, const passwordHash& stored);

// Constant-time equality of two texts (length is not hidden).
bool sameSecret(std::string_view a, std::string_view b);

inline constexpr int kDefaultPasswordIterations = 20000;

}  // namespace nvsvc
