#include "support/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace nvtest {

namespace {
// Probes with a plain connect; the socket is closed either way, so each poll opens a fresh one.
bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

std::string binPath(const std::string& name) {
  const char* dir = std::getenv("NV_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

Service::Service(ServiceOptions opt) {
  port_ = opt.port ? opt.port : freePort();
  std::vector<std::string> argv{binPath("norvanta-service"), "--listen",
                                "127.0.0.1:" + std::to_string(port_), "--db", opt.db};
  argv.insert(argv.end(), opt.extraArgs.begin(), opt.extraArgs.end());
  ProcessOptions po;
  po.stderrFile = opt.stderrFile;
  proc_ = std::make_unique<Process>(argv, po);
  // The wait also ends if the child exits, and the trailing running() check then leaves up_ false
  // even though waitUntil returned success.
  up_ =
      waitUntil([&] { return canConnect(port_) || !proc_->running(); }, std::chrono::seconds(20)) &&
      proc_->running();
}

std::string Service::apiBase() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}
std::string Service::wsURL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

void Service::stop() {
  proc_->signal(SIGTERM);
  proc_->wait(std::chrono::seconds(10));
}

void Service::kill() {
  proc_->signal(SIGKILL);
  proc_->wait(std::chrono::seconds(10));
}

}  // namespace nvtest
