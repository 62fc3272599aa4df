#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/process.h"

namespace nv {

std::string hostnameOr(const std::string& fallback) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  return buf;
}

Result<std::string> selfExePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return makeError(std::string("program dosyası bulunamadı: ") + std::strerror(errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

namespace {
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Status startDetached(const std::string& path, const std::vector<std::string>& args,
                     const std::string& workDir) {
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> argvStore;
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  // The grandchild reports a failed chdir/exec through this pipe; success closes it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return makeError(std::string("pipe: ") + std::strerror(errno));
  fdCloser readEnd{fds[0]}, writeEnd{fds[1]};

  pid_t child = fork();
  if (child < 0) return makeError(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // The intermediate child exits at once, so the program is never our zombie.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
      if (nul > 2) close(nul);
    }
    int err = 0;
    if (dir && chdir(dir) != 0) {
      err = errno;
    } else {
      execv(argv[0], argv.data());
      err = errno;
    }
    ssize_t w = write(fds[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return makeError("fork: başlatılamadı");
  int err = 0;
  ssize_t n;
  while ((n = read(readEnd.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    return makeError("fork/exec " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace nv
