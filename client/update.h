// Self-update: the check at start, the download, and the applier mode.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "semver.h"

namespace nv {

inline constexpr const char* kAppVersion = "0.2.5";

struct updateOutcome {
  bool started = false;  // the applier has been started
  std::string message;
  std::optional<Error> error;
};

// Asks the service for a newer version and, when the user agrees, downloads,
// checks and starts the applier. The question is the modal Yes/No box.
updateOutcome checkAndApplyUpdate(const std::string& apiBase);

// Replaces targetPath with the file at newPath and starts it.
Status runApplyUpdate(const std::string& newPath, const std::string& targetPath);

// ---- The steps and what they use, replaceable for tests ----

// The service's newest client version; complete only with all three texts.
struct remoteVersion {
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
};

// GET <apiBase without trailing "/">/v1/client/version, 12 s for the whole exchange.
Result<remoteVersion> fetchRemoteVersion(const std::string& apiBase);

// GET url (http or https) into path, 300 s for the whole exchange. A reply of
// 400 or above leaves no file behind; a broken transfer leaves what arrived.
Status downloadFile(const std::string& url, const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
Result<std::string> fileSHA256(const std::filesystem::path& path);

using startFn = std::function<Status(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& workDir)>;

struct updateCheckDeps {
  // The Yes/No question: text, icon flags, default-button flags; true for "Evet".
  // Empty: the update is put off.
  std::function<bool(const std::string&, unsigned, unsigned)> ask;
  std::function<Result<std::string>()> selfPath;  // empty: selfExePath
  startFn start;                                  // empty: startDetached
  std::filesystem::path configDir;                // empty: mustConfigDir()
};

// The check with its question and surroundings given.
updateOutcome checkAndApplyUpdateWith(const std::string& apiBase, const updateCheckDeps& deps);

struct applyDeps {
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep the thread
  startFn start;                                         // empty: startDetached
};

Status runApplyUpdateWith(const std::string& newPath, const std::string& targetPath,
                          const applyDeps& deps);

}  // namespace nv
