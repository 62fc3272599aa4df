// The service's HTTP API: one request in, one reply out, apart from the network.
// Refusals answer 4xx with a readable Turkish text body.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "secrets.h"

namespace nvsvc {

class store;
class hub;
class attemptGuard;

struct apiConfig {
  int passwordIterations = 20000;
  std::string manifestPath;  // empty: no release is offered
  std::string filesDir;      // empty: nothing under /downloads
  std::string ownHost;       // host:port for URLs when the request's Host header is unfit
  bool tls = false;
  int64_t unjoinedSessionSeconds = 120;
};

struct apiRequest {
  std::string method;
  std::string target;  // path and optional query
  std::string body;
  std::string peer;        // caller's address, for the guess limits
  std::string hostHeader;  // as sent
};

struct apiReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string filePath;  // set: serve this file as the body
};

class api {
 public:
  api(store& st, hub& h, attemptGuard& g, apiConfig cfg);
  // Never throws; every failure is a reply.
  apiReply handle(const apiRequest& req);
  // Ends sessions that no viewer joined in time; called now and then.
  void sweep();

 private:
  apiReply route(const apiRequest& req);
  apiReply registerInstallation(const apiRequest& req);
  apiReply deviceHost(const apiRequest& req);
  apiReply deviceStop(const apiRequest& req);
  apiReply sessionConnect(const apiRequest& req);
  apiReply sessionHeartbeat(const apiRequest& req);
  apiReply sessionEnd(const apiRequest& req);
  apiReply clientVersion(const apiRequest& req);
  apiReply download(const std::string& name);

  store& store_;
  hub& hub_;
  attemptGuard& guard_;
  apiConfig cfg_;
  passwordHash dummy_;
};

}  // namespace nvsvc
