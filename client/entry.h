// Mode choice of the one program file, apart from main() so tests can drive it.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "config.h"
#include "result.h"

namespace nv {

struct modeEntries {
  std::function<Status()> gui;
  std::function<Status(const config&, const std::string&, const std::string&)> viewer;
  std::function<Status(const std::string&, const std::string&)> applyUpdate;
  std::function<config()> load;
  // The session end after a viewer closed; its outcome is ignored.
  std::function<void(const config&, const std::string&, const std::string&)> endSession;
};

// POST "/v1/session/end" with reason "viewer_exit"; the outcome is ignored.
void endSessionAtService(const config& c, const std::string& sessionID,
                         const std::string& installationID);

// args excludes the program's own path. Returns the exit code; error lines go to err.
int runMain(const std::vector<std::string>& args, const modeEntries& entries, std::ostream& err);

}  // namespace nv
