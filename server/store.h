// The service's state in SQLite: installations, sharing hosts and sessions.
// Every statement is prepared with bound parameters. All methods are safe
// from any thread (one connection behind one lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "secrets.h"

struct sqlite3;

namespace nvsvc {

struct hostRecord {
  std::string publicID;
  std::string installationID;
  std::string displayName;
  std::string hostname;
  std::string osInfo;
  passwordHash pass;
};

struct sessionRecord {
  std::string id;
  std::string hostPublicID;
  std::string viewerInstallationID;
  int64_t createdAt = 0;
  int64_t joinedAt = 0;  // 0: no viewer has joined yet
  int64_t endedAt = 0;   // 0: live
  std::string endReason;
};

class store {
 public:
  // path ":memory:" keeps everything in memory. Creates or migrates the schema;
  // sessions and sharing hosts left from an earlier run are ended (their relay
  // connections are gone).
  static nv::Result<std::unique_ptr<store>> open(const std::string& path);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // A known ID is kept; an empty or unknown one gets a new ID. Returns the ID.
  nv::Result<std::string> registerInstallation(std::string_view id, std::string_view hostname,
                                               std::string_view osInfo);
  nv::Result<bool> installationKnown(std::string_view id);

  struct issuedHost {
    std::string publicID;
    std::optional<std::string> replaced;  // the installation's previous Public ID
  };
  // A new Public ID for the installation with this password hash; its earlier
  // Public ID (and that one's live sessions) end.
  nv::Result<issuedHost> putHost(std::string_view installationID, std::string_view displayName,
                                 const passwordHash& pass);
  // The installation's Public ID, dropped with its live sessions; nullopt when none.
  nv::Result<std::optional<std::string>> dropHostOf(std::string_view installationID,
                                                    std::string_view reason);
  nv::Status dropHost(std::string_view publicID, std::string_view reason);
  nv::Result<std::optional<hostRecord>> hostByPublicID(std::string_view publicID);
  nv::Status setPassword(std::string_view publicID, const passwordHash& pass);

  // A new session on the host, provided its password hash is still `checked`
  // (not rotated or replaced meanwhile). Older sessions of the host that no
  // viewer joined end as "superseded". Returns the Session ID, or an empty
  // text when the host is gone or its password changed.
  nv::Result<std::string> createSession(std::string_view publicID, const std::string& checkedHash,
                                        std::string_view viewerInstallationID);
  nv::Result<std::optional<sessionRecord>> session(std::string_view sessionID);
  nv::Status markJoined(std::string_view sessionID);
  nv::Status touchSession(std::string_view sessionID);
  // True when the session was live and is now ended.
  nv::Result<bool> endSession(std::string_view sessionID, std::string_view reason);
  // Live sessions that no viewer joined within maxAgeSeconds, ended as "expired".
  nv::Result<std::vector<std::string>> expireUnjoined(int64_t maxAgeSeconds);

  static int64_t now();

 private:
  explicit store(sqlite3* db);
  nv::Status exec(const char* sql);
  nv::Status migrate();
  nv::Status endSessionsOfHostLocked(std::string_view publicID, std::string_view reason);
  nv::Status dropHostLocked(std::string_view publicID, std::string_view reason);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace nvsvc
