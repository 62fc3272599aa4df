/*
 * Encrypts stored secrets with AES-256-GCM under a random per-user key kept in a file.
 * protectSecret returns the mark nvp1: followed by base64 of a 12-byte nonce, the ciphertext and a
 * 16-byte tag. unprotectSecret reverses this and returns unmarked text unchanged. The key is
 * created on the first protection and only read when unprotecting, so a value can be recovered
 * only with the same key file.
 */
#include "protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace nv {

namespace {

constexpr std::string_view kMark = "nvp1:";
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
using key = std::array<unsigned char, kKeyLen>;

struct ctxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using ctxPtr = std::unique_ptr<EVP_CIPHER_CTX, ctxDeleter>;

std::filesystem::path keyPath() { return secretKeyDir() / "secret.key"; }

// No file, or fewer than 32 readable bytes, counts as no key.
std::optional<key> readKey() {
  std::ifstream in(keyPath(), std::ios::binary);
  key k{};
  if (!in.read(reinterpret_cast<char*>(k.data()), k.size())) return std::nullopt;
  return k;
}

// The key is created once per user; a second creator finds the first one's.
std::optional<key> loadOrCreateKey() {
  if (auto k = readKey()) return k;
  std::error_code ec;
  // Errors are ignored here; a missing directory shows up later as mkstemp failing.
  std::filesystem::create_directories(secretKeyDir(), ec);
  ::chmod(secretKeyDir().c_str(), 0700);
  key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
  // Written under a temporary name first, so the key file never exists half-written.
  std::string tmp = (secretKeyDir() / ".secret.key.XXXXXX").string();
  int fd = mkstemp(tmp.data());
  if (fd < 0) return std::nullopt;
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, k.data(), k.size()) == kKeyLen &&
            ::fsync(fd) == 0;
  ::close(fd);
  // link fails when the key file already exists, so a concurrent creator's key is never replaced.
  // The temporary name is removed either way, and the key that won is read back.
  if (ok) ok = ::link(tmp.c_str(), keyPath().c_str()) == 0;
  ::unlink(tmp.c_str());
  if (!ok) return readKey();
  return k;
}

std::string base64(const std::vector<unsigned char>& in) {
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL: 29 bytes need 4·10+1 =
  // 41, and the returned 40 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 40 characters ending in one '=' decode to 30,
  // and removing one pad byte leaves 29.
  std::vector<unsigned char> out(in.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// Per-user data folder: XDG_DATA_HOME first, then ~/.local/share, then the current directory when
// neither variable is set and non-empty.
std::filesystem::path secretKeyDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
    return std::filesystem::path(x) / "NorvantaRemote";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::filesystem::path(h) / ".local" / "share" / "NorvantaRemote";
  return std::filesystem::current_path() / "NorvantaRemote-data";
}

bool isProtected(std::string_view stored) { return stored.starts_with(kMark); }

Result<std::string> protectSecret(std::string_view plain) {
  // Empty input stays empty and unmarked, so unprotectSecret hands it back as it is.
  if (plain.empty()) return std::string();
  auto k = loadOrCreateKey();
  if (!k) return makeError("parola korunamadı: anahtar dosyası yazılamadı");
  // Layout: the nonce, then ciphertext as long as the plain text (GCM adds no padding), then the
  // tag. A 1-byte secret gives 29 bytes.
  std::vector<unsigned char> buf(kNonceLen + plain.size() + kTagLen);
  // A fresh random nonce on each call, so equal secrets give different stored values.
  if (RAND_bytes(buf.data(), kNonceLen) != 1) return makeError("parola korunamadı: rastgele sayı");
  ctxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), buf.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf.data() + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonceLen + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          buf.data() + kNonceLen + plain.size()) != 1) {
    return makeError("parola korunamadı: şifreleme");
  }
  return std::string(kMark) + base64(buf);
}

std::string unprotectSecret(std::string_view stored) {
  // Unmarked text is taken as stored in the clear and returned unchanged.
  if (!isProtected(stored)) return std::string(stored);
  auto raw = unbase64(stored.substr(kMark.size()));
  // Anything shorter than nonce plus tag cannot be valid. Every failure here returns empty text
  // rather than an error.
  if (!raw || raw->size() < kNonceLen + kTagLen) return "";
  auto k = readKey();
  // Unprotecting never creates a key.
  if (!k) return "";
  size_t ctLen = raw->size() - kNonceLen - kTagLen;
  std::string out(ctLen, '\0');
  ctxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The tag follows the ciphertext, at offset 12 + ctLen.
  unsigned char* tag = raw->data() + kNonceLen + ctLen;
  // DecryptFinal checks the tag, so a wrong key or altered bytes fail at that step.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), raw->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        raw->data() + kNonceLen, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) !=
          1) {
    return "";  // another user's or a damaged value
  }
  return out;
}

}  // namespace nv
