/*
 * Takes bytes from OpenSSL's RAND_bytes through fill and turns them into hexadecimal identifiers,
 * or into uniform decimal digits via randomBelow's rejection loop. derive produces 32-byte
 * PBKDF2-HMAC-SHA256 keys and is shared by hashPassword and checkPassword. A failure of the random
 * source comes back as an error, never as a substitute value.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace nvsvc {

namespace {
nv::Status fill(unsigned char* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    return nv::makeError("rastgele sayı üretilemedi");
  }
  return {};
}

nv::Result<std::string> digits(size_t n, bool firstNonZero) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    bool lead = firstNonZero && i == 0;
    auto d = randomBelow(lead ? 9 : 10);
    if (!d) return d.error();
    // When required, the lead digit is drawn from 0..8 and shifted up by one, giving 1..9
    // uniformly, so a Public ID has 900,000,000 possible values.
    s.push_back(static_cast<char>('0' + *d + (lead ? 1 : 0)));
  }
  return s;
}
}  // namespace

nv::Result<std::string> randomHex128() {
  std::array<unsigned char, 16> b{};
  if (auto st = fill(b.data(), b.size()); !st) return st.error();
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

nv::Result<uint32_t> randomBelow(uint32_t n) {
  if (n == 0) return nv::makeError("randomBelow: empty range");
  // Largest multiple of n that fits: values at or above it are drawn again.
  const uint64_t span = uint64_t{1} << 32;
  // Example: for n = 10, 2^32 mod 10 is 6, so limit is 4294967290 and the six highest words are
  // drawn again. When n divides 2^32, every word is kept.
  const uint64_t limit = span - span % n;
  for (;;) {
    uint32_t v = 0;
    if (auto st = fill(reinterpret_cast<unsigned char*>(&v), sizeof v); !st) return st.error();
    if (v < limit) return static_cast<uint32_t>(v % n);
  }
}

nv::Result<std::string> newPublicID() { return digits(9, true); }
nv::Result<std::string> newSessionPassword() { return digits(6, false); }

namespace {
bool derive(std::string_view password, std::string_view salt, int iterations, std::string& out) {
  out.assign(32, '\0');
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(out.size()),
                           reinterpret_cast<unsigned char*>(out.data())) == 1;
}
}  // namespace

// The iteration count is stored beside salt and hash, so checkPassword recomputes with the count
// the hash was made with, even after the configured count changes.
nv::Result<passwordHash> hashPassword(std::string_view password, int iterations) {
  passwordHash h;
  h.iterations = iterations;
  h.salt.assign(16, '\0');
  if (auto st = fill(reinterpret_cast<unsigned char*>(h.salt.data()), h.salt.size()); !st) {
    return st.error();
  }
  if (!derive(password, h.salt, iterations, h.hash)) return nv::makeError("parola özeti alınamadı");
  return h;
}

bool checkPassword(std::string_view password, const passwordHash& stored) {
  // A record without a positive count, or with a hash whose length differs from derive's 32 bytes,
  // never matches.
  if (stored.iterations <= 0 || stored.hash.size() != 32) return false;
  std::string got;
  if (!derive(password, stored.salt, stored.iterations, got)) return false;
  return CRYPTO_memcmp(got.data(), stored.hash.data(), got.size()) == 0;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty against empty counts as equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nvsvc
