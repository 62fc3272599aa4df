// Proxy choice from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper or lower case),
// shared by the HTTP client and the WebSocket dial.
#pragma once

#include <string>

namespace nv {

struct proxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static proxyEnv fromEnvironment();
};

// The proxy URL for a request to `url` (http, https, ws or wss), "" for none.
// A proxy given without a scheme is taken as http://. Loopback is never proxied.
std::string proxyForURL(const std::string& url, const proxyEnv& env);
std::string proxyForURL(const std::string& url);

// Parts of an absolute URL, as far as the proxy choice and the dial need them.
struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  int port = 0;        // the scheme's default when absent
  std::string target;  // path and query, "/" when empty
  std::string user;    // userinfo before '@', if any
};
bool parseURL(const std::string& url, urlParts& out);

}  // namespace nv
