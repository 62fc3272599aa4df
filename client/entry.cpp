/*
 * Chooses the program mode from the arguments and runs it through the modeEntries callbacks, so
 * tests can supply fakes.
 */
#include "entry.h"

#include <ostream>

#include "service_client.h"

namespace nv {

namespace {

// A non-empty installation argument overrides the stored ID only in this in-memory copy. The
// session end is sent only after the viewer succeeds.
int viewerMode(const std::string& sessionID, const std::string& installationArg,
               const modeEntries& e, std::ostream& err) {
  config cfg = e.load();
  std::string installationID = installationArg.empty() ? cfg.InstallationID : installationArg;
  cfg.InstallationID = installationID;
  Status st = e.viewer(cfg, sessionID, installationID);
  if (!st) {
    err << "viewer: " << st.error().text << "\n";
    return 1;
  }
  e.endSession(cfg, sessionID, installationID);
  return 0;
}

}  // namespace

void endSessionAtService(const config& c, const std::string& sessionID,
                         const std::string& installationID) {
  nlohmann::json body = {
      {"session_id", sessionID}, {"installation_id", installationID}, {"reason", "viewer_exit"}};
  (void)apiPost(c.APIBase, "/v1/session/end", body);
}

int runMain(const std::vector<std::string>& args, const modeEntries& e, std::ostream& err) {
  // Flags count only with two values after them, so ["--viewer", "abc"] or an unknown flag opens
  // the GUI.
  if (args.size() >= 3) {
    if (args[0] == "--apply-update") {
      Status st = e.applyUpdate(args[1], args[2]);
      if (!st) {
        err << "apply-update: " << st.error().text << "\n";
        return 1;
      }
      return 0;
    }
    if (args[0] == "--viewer") return viewerMode(args[1], args[2], e, err);
  }
  Status st = e.gui();
  if (!st) {
    err << st.error().text << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nv
