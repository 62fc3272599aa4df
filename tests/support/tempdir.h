// A fresh temporary folder, removed with everything in it when the object goes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace nvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);
// Pseudo-random bytes, so a lost, doubled or reordered block changes the digest.
void writeRandomFile(const std::filesystem::path& p, int64_t size);
// SHA-256 of a file in lower-case hex; empty when it cannot be read.
std::string sha256File(const std::filesystem::path& p);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace nvtest
