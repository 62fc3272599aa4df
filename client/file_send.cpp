// Sending one file from the viewer: pick, announce, chunks, end.
#include "file_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "file_xfer.h"
#include "platform/file_dialog_linux.h"
#include "wire.h"

namespace nv {
namespace {

constexpr size_t kChunkSize = 65536;

Error sysError(std::string_view op, const std::string& path, int err) {
  return makeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes the file on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Clears the sending flag on every way out.
class flagClearer {
 public:
  explicit flagClearer(std::atomic<bool>* f) : f_(f) {}
  ~flagClearer() { f_->store(false); }
  flagClearer(const flagClearer&) = delete;
  flagClearer& operator=(const flagClearer&) = delete;

 private:
  std::atomic<bool>* f_;
};

// Fills buf as far as the file allows: a short count means the end is near,
// 0 means the end. A regular file rarely gives less than asked, but a short
// read must not turn into a short chunk in the middle of the file.
ssize_t readFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got > 0) break;  // report the bytes first; the next read fails again
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Result<std::string> pickOpenFile() {
  auto answer =
      platform::showOpenFileDialog({"Norvanta Remote — Dosya gönder", "Tüm dosyalar (*.*)", "*"});
  // A dialog that could not be shown counts as cancelled.
  if (!answer) return makeError("iptal");
  return checkPickedPath(*answer);
}

Result<std::string> checkPickedPath(const std::optional<std::string>& answer) {
  if (!answer) return makeError("iptal");
  const std::string& path = *answer;
  if (path.empty()) return makeError("boş yol");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return makeError("klasör seçilemez");
  return path;
}

void cancelOpenFile() { platform::cancelFileDialogs(); }

void sendFileDialog(const fileSendTarget& target) { sendFileDialog(target, pickOpenFile); }

void sendFileDialog(const fileSendTarget& t, const filePicker& pick) {
  bool idle = false;
  if (t.sending == nullptr || !t.sending->compare_exchange_strong(idle, true)) return;
  flagClearer clearFlag(t.sending);

  auto picked = pick();
  if (!picked) {
    if (picked.error().text != "iptal") t.setStatus("dosya: " + picked.error().text);
    return;
  }
  const std::string& path = *picked;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    t.setStatus("dosya: " + sysError("stat", path, errno).text);
    return;
  }
  const int64_t size = st.st_size;
  if (size > kMaxFileSize) {
    t.setStatus("dosya çok büyük (max " + std::to_string(kMaxFileSize / 1048576) + " MB)");
    return;
  }
  if (size == 0) {
    t.setStatus(std::string(kEmptyFileText));
    return;
  }

  const std::string id = newTransferID();
  const std::string name = std::filesystem::path(path).filename().string();
  if (Status s = t.sendJSON(wire::fileStart(id, name, size)); !s) {
    t.setStatus("dosya start: " + s.error().text);
    return;
  }

  fdCloser file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    t.setStatus("dosya açılamadı: " + sysError("open", path, errno).text);
    return;
  }

  std::vector<char> buf(kChunkSize);
  int64_t sent = 0;
  for (;;) {
    ssize_t n = readFull(file.get(), buf.data(), buf.size());
    if (n < 0) {
      t.setStatus("okuma: " + sysError("read", path, errno).text);
      return;
    }
    if (n == 0) {
      // The outcome of the end message is not shown: the answer, or its
      // absence, tells the user.
      (void)t.sendJSON(wire::fileEnd(id));
      t.setStatus("dosya gönderildi, onay bekleniyor… " + name);
      return;
    }
    auto chunk = wrapFileChunk(id, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!chunk) {
      t.setStatus("chunk: " + chunk.error().text);
      return;
    }
    if (Status s = t.sendBinary(*chunk); !s) {
      t.setStatus("gönderim hatası: " + s.error().text);
      return;
    }
    sent += n;
    t.setStatus("dosya gönderiliyor… " + std::to_string(sent * 100 / size) + "% · " + name);
  }
}

}  // namespace nv
