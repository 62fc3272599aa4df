// File work of the self-update on this platform: the download's name and mode,
// writing it, and replacing the program file without ever leaving it half-written.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

// The downloaded program file in the download folder; executable so it can be
// started as the applier.
inline constexpr const char* kUpdateDownloadName = "Norvanta-Remote-new";

// A file opened for writing; closed (and its descriptor released) on destruction.
class updateFileWriter {
 public:
  // Creates the file or empties an existing one, mode 0755 (umask applies).
  static Result<updateFileWriter> create(const std::filesystem::path& path);
  updateFileWriter(updateFileWriter&& o) noexcept;
  updateFileWriter& operator=(updateFileWriter&& o) noexcept;
  updateFileWriter(const updateFileWriter&) = delete;
  updateFileWriter& operator=(const updateFileWriter&) = delete;
  ~updateFileWriter();

  Status write(std::string_view bytes);
  Status close();

 private:
  updateFileWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates dir (not its parents) with mode 0755; failures are ignored.
void makeUpdateDir(const std::filesystem::path& dir);

// Hands the file's content over piece by piece.
Status readFileChunks(const std::filesystem::path& path,
                      const std::function<void(std::string_view)>& onChunk);
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Puts content at target with mode 0755: a new file in the target's folder is
// written, synced and renamed over the target. On any failure the target keeps
// its old content and the new file is removed.
Status replaceFileContent(const std::filesystem::path& target, std::string_view content);

}  // namespace nv
