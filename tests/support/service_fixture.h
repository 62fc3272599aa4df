// A real norvanta-service on a free loopback port for one test (or suite).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace nvtest {

struct ServiceOptions {
  std::vector<std::string> extraArgs;  // e.g. {"--release-manifest", path}
  std::string stderrFile;              // empty: inherit
  int port = 0;                        // 0: a free one
  std::string db = ":memory:";
};

class Service {
 public:
  explicit Service(ServiceOptions opt = {});
  bool up() const { return up_; }
  int port() const { return port_; }
  std::string apiBase() const;  // http://127.0.0.1:PORT/api
  std::string wsURL() const;    // ws://127.0.0.1:PORT/ws
  Process& process() { return *proc_; }
  // Stops the service (SIGTERM) and waits for it.
  void stop();
  // Kills it at once (SIGKILL), as a crash would.
  void kill();

 private:
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<Process> proc_;
};

// Path of a built program in the build tree ($NV_BIN_DIR/name).
std::string binPath(const std::string& name);

}  // namespace nvtest
