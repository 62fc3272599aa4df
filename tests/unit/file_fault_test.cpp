// A full disk during a transfer, on a small tmpfs in a mount namespace of a
// child process so the machine's own mounts never change.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "file_xfer.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Runs body in a child process and returns what it wrote: "ok", "skip: ..."
// or a failure text.
template <class F>
std::string inChild(F body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    ssize_t n = write(fds[1], out.data(), out.size());
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died: " + std::to_string(status) + " " + out;
  return out;
}

TEST(FileFault, FullDiskAnswersAnErrorAndLeavesNothing) {
  nvtest::TempDir home;
  std::string result = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("skip: private mounts: ") + strerror(errno);
    }
    if (mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
      return std::string("skip: tmpfs: ") + strerror(errno);
    }
    setenv("HOME", home.path().c_str(), 1);
    const std::string id = "00112233445566778899aabbccddeeff";
    auto idBytes = *nv::parseTransferID(id);
    nv::fileRecv r;
    if (auto s = r.start(id, "big.bin", 1 << 20); !s) return "start: " + s.error().text;
    std::string block(65536, 'x');
    nv::Status last;
    int written = 0;
    for (int i = 0; i < 16 && last; ++i) {
      last = r.writeChunk(idBytes, block);
      if (last) ++written;
    }
    if (last) return "all chunks fit on a 256 KiB disk";
    const std::string text = last.error().text;
    if (text.find("No space left") == std::string::npos ||
        text.find(".part") == std::string::npos) {
      return "unexpected text: " + text;
    }
    fs::path incoming = home.path() / "Desktop" / "Norvanta-Incoming";
    // The bytes counted so far stay exactly what is on disk.
    if (fs::file_size(incoming / ("." + id + ".part")) != static_cast<uintmax_t>(written) * 65536) {
      return "partial write left behind in the temporary file";
    }
    r.closeQuiet();  // as the host session does after a refused chunk
    if (!fs::is_empty(incoming)) return "temporary file left behind";
    if (auto s = r.start(id, "small.bin", 3); !s) return "restart: " + s.error().text;
    if (auto s = r.writeChunk(idBytes, "abc"); !s) return "small write: " + s.error().text;
    auto path = r.finish(id);
    if (!path) return "small finish: " + path.error().text;
    return "ok";
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << "cannot mount a small tmpfs here: " << result;
  EXPECT_EQ(result, "ok");
}

}  // namespace
