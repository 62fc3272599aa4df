// The service's command line.
#pragma once

#include <string>
#include <vector>

#include "api.h"
#include "guard.h"
#include "net.h"
#include "result.h"

namespace nvsvc {

struct options {
  std::string db;
  std::string manifest;
  std::string filesDir;
  netConfig net;
  guardConfig guard;
  int passwordIterations = kDefaultPasswordIterations;
  bool help = false;
};

// args without the program's own name. Errors name the option at fault.
nv::Result<options> parseOptions(const std::vector<std::string>& args);

std::string usage();

}  // namespace nvsvc
