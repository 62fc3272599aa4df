// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests. Every tunnel goes to
// 127.0.0.1 on the port the client asked for, whatever the host name, so a
// client can use a name that is not loopback (and therefore proxied).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nvtest {

struct ConnectProxyOptions {
  // When set, a CONNECT without exactly this Proxy-Authorization value is
  // answered with 407.
  std::string requireAuth;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectProxyOptions opt = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  std::string url() const;  // http://127.0.0.1:PORT

  struct Request {
    std::string requestLine;         // "CONNECT host:port HTTP/1.1"
    std::string proxyAuthorization;  // "" when absent
  };
  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nvtest
