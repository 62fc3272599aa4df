/*
 * Test helpers for files and the environment. TempDir makes a folder with mkdtemp and removes it
 * recursively; readFile and writeFile read and write whole files. writeRandomFile writes
 * repeatable pseudo-random content that sha256File can digest to compare copies, and ScopedEnv
 * sets a variable and undoes the change in its destructor.
 */
#include "support/tempdir.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nvtest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so path_ takes the name it actually created.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adding owner rwx lets remove_all enter and delete inside folders a test made read-only; any
    // error stops the walk and is ignored.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    // A variable that was set but empty still counts as present, so it is restored as empty rather
    // than removed.
    old_ = v;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void writeRandomFile(const std::filesystem::path& p, int64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(8192);
  // Fixed seed: the same size yields the same bytes, so a copy can be checked against a freshly
  // written file.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t left = size; left > 0;) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    // Each block holds 65536 bytes and the last is cut short; for example, size 100000 writes
    // 65536 and then 34464.
    auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

std::string sha256File(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The final short read sets failbit, but gcount still holds its byte count, so the tail is
    // hashed before the loop ends.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += d[md[i] >> 4];
    hex += d[md[i] & 15];
  }
  return hex;
}

}  // namespace nvtest
