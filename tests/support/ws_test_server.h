// A small WebSocket server on 127.0.0.1 for the connection tests: echoes
// messages, answers a few commands, records what the client sent, and can
// play a peer that never reads. Plain or TLS.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nvtest {

struct WsTestServerOptions {
  std::string certFile;  // PEM; TLS when set (with keyFile)
  std::string keyFile;
  bool readMessages = true;  // false: accept the upgrade, then never read
  bool pingOnOpen = false;   // send one ping right after the upgrade
};

// Text commands in echo mode: "big N" answers with a binary message of N
// bytes (byte i is i % 251), "ping" sends a ping, "drop" closes the TCP
// connection. Anything else comes back as it was sent (text or binary).
class WsTestServer {
 public:
  explicit WsTestServer(WsTestServerOptions opt = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const;

  struct Handshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sni;  // TLS server name the client asked for
  };
  std::vector<Handshake> handshakes() const;
  int pongs() const;
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The byte pattern of "big N".
std::string bigPattern(size_t n);

}  // namespace nvtest
