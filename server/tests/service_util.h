// Helpers for tests that drive a real norvanta-service with the program's
// own client code (apiPost, wsConn).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "support/service_fixture.h"
#include "ws_conn.h"

namespace svctest {

// POST /v1/installations/register; the issued ID.
std::string registerInstallation(const std::string& apiBase, const std::string& hostname = "pc-1",
                                 const std::string& id = "");

struct sharing {
  std::string publicID;
  std::string password;
};
nv::Result<sharing> startSharing(const std::string& apiBase, const std::string& installationID,
                                 const std::string& displayName = "Ofis PC");

struct connectReply {
  std::string sessionID, hostPublicID, hostDisplayName, hostHostname, hostOSInfo;
};
nv::Result<connectReply> connect(const std::string& apiBase, const std::string& viewerID,
                                 const std::string& publicID, const std::string& password);

std::unique_ptr<nv::wsConn> dial(const std::string& wsURL);

// One message, or nullopt when none came in time or the connection ended
// (the connection is closed on a time-out).
std::optional<nv::wsMessage> readFor(nv::wsConn& c,
                                     std::chrono::milliseconds t = std::chrono::seconds(5));
// True when the connection ends (read fails) within t, with nothing but
// the messages allowed by skipText read before.
bool endsWithin(nv::wsConn& c, std::chrono::milliseconds t = std::chrono::seconds(5));

// A host sharing and a viewer joined through the relay, both past session_ready.
struct pairedSession {
  std::string hostID, viewerID, publicID, password, sessionID;
  std::unique_ptr<nv::wsConn> host, viewer;
};
pairedSession openPairedSession(nvtest::Service& svc);

// Whole HTTP exchange over a raw socket to 127.0.0.1:port: the reply as received.
std::string rawHTTP(int port, const std::string& request,
                    std::chrono::milliseconds t = std::chrono::seconds(5));

std::string typeOf(const nv::wsMessage& m);

}  // namespace svctest
