// Receiving files on the sharing PC, and the Transfer ID functions that both
// ends use.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

inline constexpr int64_t kMaxFileSize = 104857600;  // 100 × 1,048,576

std::string newTransferID();
Result<std::array<uint8_t, 16>> parseTransferID(std::string_view text);

std::string sanitizeFileName(std::string_view name);
Result<std::filesystem::path> incomingDir();
std::filesystem::path uniquePath(const std::filesystem::path& dir, const std::string& name);

// A chunk message for the transfer (kind byte, 16 ID bytes, data).
Result<std::string> wrapFileChunk(std::string_view transferID, std::string_view data);

// One per host session; at most one transfer under way. All members are
// guarded by mu; safe to call from the reader while the session stops.
class fileRecv {
 public:
  fileRecv() = default;
  ~fileRecv();
  fileRecv(const fileRecv&) = delete;
  fileRecv& operator=(const fileRecv&) = delete;

  Status start(const std::string& transferID, const std::string& name, int64_t size);
  Status writeChunk(const std::array<uint8_t, 16>& id, std::string_view data);
  Result<std::string> finish(const std::string& transferID);
  void closeQuiet();

 private:
  // Closes and deletes the temporary file; mu must be held.
  void dropLocked();

  std::mutex mu;
  std::string id;                     // as announced; finish compares this text
  std::array<uint8_t, 16> idBytes{};  // decoded; chunks compare these bytes
  std::string name;
  int64_t size = 0;
  int64_t got = 0;
  int fd = -1;  // the temporary file; a transfer is under way while it is open
  std::string tmpPath;
  std::filesystem::path dir;
};

}  // namespace nv
