/*
 * Implements the self-update file operations with raw POSIX calls: creating and writing the
 * download, reading files back in 64 KiB pieces, and swapping a program file's content with a
 * single rename. writeAll is shared by the writer and the replacement. The two guards undo a
 * descriptor or a temporary file on every early return, so an error path leaves neither behind.
 * Each failure is reported with the operation, the path and strerror's text.
 */
#include "platform/update_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nv {

namespace {

Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
  return makeError(what + " " + p.string() + ": " + std::strerror(err));
}

Status writeAll(int fd, std::string_view bytes, const std::filesystem::path& p) {
  // write may accept fewer bytes than asked, so the loop advances past what was taken and tries
  // again. An interruption by a signal is retried instead of being reported as a failure.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", p, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes a descriptor on every way out unless released.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes a file on every way out unless disarmed.
class unlinkGuard {
 public:
  explicit unlinkGuard(std::string path) : path_(std::move(path)) {}
  ~unlinkGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  unlinkGuard(const unlinkGuard&) = delete;
  unlinkGuard& operator=(const unlinkGuard&) = delete;
  void disarm() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Result<updateFileWriter> updateFileWriter::create(const std::filesystem::path& path) {
  // O_TRUNC empties an existing download, so a restarted download never keeps bytes from an
  // earlier, longer file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return sysError("create", path, errno);
  return updateFileWriter(fd, path);
}

updateFileWriter::updateFileWriter(updateFileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

updateFileWriter& updateFileWriter::operator=(updateFileWriter&& o) noexcept {
  if (this != &o) {
    // The descriptor held before the move is closed first; otherwise it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

updateFileWriter::~updateFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status updateFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return makeError("write " + path_.string() + ": file is closed");
  return writeAll(fd_, bytes, path_);
}

Status updateFileWriter::close() {
  // Already closed or moved from: closing again succeeds without a system call.
  if (fd_ < 0) return {};
  // fd_ is cleared before close, so the destructor never retries a close that failed.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return sysError("close", path_, errno);
  return {};
}

void makeUpdateDir(const std::filesystem::path& dir) { (void)::mkdir(dir.c_str(), 0755); }

Status readFileChunks(const std::filesystem::path& path,
                      const std::function<void(std::string_view)>& onChunk) {
  fdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  // A 150,000-byte file typically arrives as 65,536, 65,536 and 18,928 bytes. Each view is valid
  // only during its callback, because the buffer is reused.
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) return {};
    onChunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  std::string out;
  if (Status st = readFileChunks(path, [&](std::string_view chunk) { out.append(chunk); }); !st) {
    return st.error();
  }
  return out;
}

Status replaceFileContent(const std::filesystem::path& target, std::string_view content) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's own folder so the rename stays on one filesystem. For
  // a target named bin it is .bin.new- plus six characters that mkostemp fills in.
  std::string tmpl = (dir / ("." + target.filename().string() + ".new-XXXXXX")).string();
  fdGuard fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return sysError("create", tmpl, errno);
  unlinkGuard removeTemp(tmpl);

  if (Status st = writeAll(fd.get(), content, tmpl); !st) return st;
  // The data reaches the disk before the rename, so after a crash the target name holds either the
  // old content or the complete new content.
  if (::fsync(fd.get()) != 0) return sysError("fsync", tmpl, errno);
  // mkostemp creates the file with mode 0600, and the program file must be executable.
  if (::fchmod(fd.get(), 0755) != 0) return sysError("chmod", tmpl, errno);
  // Released first so the guard cannot close the descriptor a second time, whatever close returns.
  if (::close(fd.release()) != 0) return sysError("close", tmpl, errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return sysError("rename", target, errno);
  // After the rename the temporary name no longer exists, so there is nothing left to remove.
  removeTemp.disarm();

  // Make the rename itself durable; the replacement has happened either way.
  fdGuard dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
  return {};
}

}  // namespace nv
