// norvanta-service: the reference Remote service (HTTP API and relay on one port).
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api.h"
#include "guard.h"
#include "hub.h"
#include "log.h"
#include "manifest.h"
#include "net.h"
#include "options.h"
#include "store.h"

// Exit status is 2 for bad options, 1 for any startup or serving failure, and 0 after help or a
// normal stop.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opt = nvsvc::parseOptions(args);
  if (!opt) {
    std::fprintf(stderr, "norvanta-service: %s\n%s", opt.error().text.c_str(),
                 nvsvc::usage().c_str());
    return 2;
  }
  if (opt->help) {
    std::fputs(nvsvc::usage().c_str(), stdout);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The manifest is only validated here: a bad file stops startup before the store opens. The API
  // later gets just its path.
  if (!opt->manifest.empty()) {
    if (auto m = nvsvc::loadManifest(opt->manifest); !m) {
      nvsvc::logLine("release manifest: " + m.error().text);
      return 1;
    }
  }
  if (!opt->filesDir.empty()) {
    struct stat st {};
    // Fails on a missing path as well as on a path that is not a directory.
    if (::stat(opt->filesDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      nvsvc::logLine("--files: not a folder: " + opt->filesDir);
      return 1;
    }
  }
  auto db = nvsvc::store::open(opt->db);
  if (!db) {
    nvsvc::logLine(db.error().text);
    return 1;
  }
  // The store, hub and guard are locals of main. serve only returns after all its threads have
  // finished, so they outlive every use.
  nvsvc::hub relays(**db);
  nvsvc::attemptGuard guard(opt->guard);
  nvsvc::apiConfig cfg;
  cfg.passwordIterations = opt->passwordIterations;
  cfg.manifestPath = opt->manifest;
  cfg.filesDir = opt->filesDir;
  cfg.ownHost = opt->net.listen;
  // The API is told TLS is on whenever a certificate is given. serve rejects a certificate without
  // a key.
  cfg.tls = !opt->net.tlsCert.empty();
  nvsvc::api service(**db, relays, guard, cfg);

  if (auto st = nvsvc::serve(opt->net, service, relays); !st) {
    nvsvc::logLine(st.error().text);
    return 1;
  }
  nvsvc::logLine("stopped");
  return 0;
}
