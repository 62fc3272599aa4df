// The network face of the service: one port for the HTTP API, the downloads
// and the WebSocket relay at /ws, plain or TLS. The only part that knows Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "result.h"

namespace nvsvc {

class api;
class hub;

struct netConfig {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  std::string tlsCert, tlsKey;            // both set: TLS on every connection
  int ioThreads = 1;
  int apiThreads = 2;
  std::chrono::milliseconds wsIdle{40000};        // a ping after half of it without traffic
  std::chrono::milliseconds firstMessage{15000};  // time for host_wait / viewer_join
  std::chrono::milliseconds frameConfirm{1000};   // longest wait for a viewer's frame pong
  int viewerSendBuffer = 0;                       // SO_SNDBUF on viewer sockets; 0: system default
  size_t queueHigh =
      1024 * 1024;               // a peer's pending text/chunks that pause the other end's reading
  size_t queueLow = 256 * 1024;  // ... and resume it
  std::chrono::seconds sweepEvery{30};
};

// Serves until SIGTERM or SIGINT. Fails before serving when the address cannot
// be used or the TLS files do not load.
nv::Status serve(const netConfig& cfg, api& a, hub& h);

}  // namespace nvsvc
