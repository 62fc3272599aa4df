/*
 * Decides whether a request URL goes through a proxy. The settings come from HTTP_PROXY,
 * HTTPS_PROXY and NO_PROXY, with the upper-case name tried first. proxyForURL parses the URL with
 * parseURL and picks the proxy by scheme: https and wss use the HTTPS proxy, http and ws the HTTP
 * one. It then gives none for a loopback host or a NO_PROXY match. The NO_PROXY matcher accepts
 * "*", CIDR prefixes, exact IPs, optional ports, leading-dot suffixes and plain or "*."-prefixed
 * names, all compared in lower case.
 */
#include "proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace nv {

namespace {

// Goes through unsigned char so bytes above 127 never reach std::tolower as negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips only spaces and tabs, the blanks a NO_PROXY list or proxy setting carries; an all-blank
// string becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A variable that is set but empty counts as unset, so an empty HTTP_PROXY falls through to
// http_proxy.
std::string envAny(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return "";
}

// Any other scheme gives 0, which parseURL then stores as the port.
int defaultPort(const std::string& scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

// bytes holds the address in network order as inet_pton writes it: the first 4 bytes for IPv4, all
// 16 for IPv6.
struct ipAddr {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

// Text with brackets or a port fails both parses, so callers strip those first with splitHostPort.
bool parseIP(const std::string& s, ipAddr& out) {
  if (inet_pton(AF_INET, s.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  ipAddr ip;
  if (!parseIP(host, ip)) return false;
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, v6loop, 16) == 0;
}

bool inPrefix(const ipAddr& ip, const ipAddr& net, int bits) {
  if (ip.family != net.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes, net.bytes, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

// Splits "host:port" / "[v6]:port" / "v6"; port 0 when absent.
void splitHostPort(const std::string& s, std::string& host, int& port) {
  // Starting from the whole text and port 0 means text with no usable port, or with an unclosed
  // bracket, comes back unchanged.
  port = 0;
  host = s;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = std::atoi(s.c_str() + close + 2);
    return;
  }
  auto colon = s.rfind(':');
  // A second colon marks a bare IPv6 address such as "::1", which is kept whole. "proxy.lan:8080"
  // gives host "proxy.lan" and port 8080; atoi turns a non-numeric port into 0.
  if (colon != std::string::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = std::atoi(s.c_str() + colon + 1);
  }
}

// The first matching entry wins. A CIDR entry applies only to an IP host, and an entry with a port
// matches only that port.
bool noProxyMatches(const std::string& noProxy, const std::string& host, int port) {
  ipAddr hostIP;
  bool hostIsIP = parseIP(host, hostIP);
  std::stringstream ss(noProxy);
  std::string entry;
  while (std::getline(ss, entry, ',')) {
    entry = lower(trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR prefix
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      ipAddr net;
      if (hostIsIP && parseIP(entry.substr(0, slash), net)) {
        int bits = std::atoi(entry.c_str() + slash + 1);
        if (inPrefix(hostIP, net, bits)) return true;
      }
      continue;
    }
    std::string eHost;
    int ePort = 0;
    splitHostPort(entry, eHost, ePort);
    // An entry port of 0 means any port.
    if (ePort != 0 && ePort != port) continue;
    ipAddr eIP;
    if (parseIP(eHost, eIP)) {
      if (hostIsIP && eIP.family == hostIP.family &&
          std::memcmp(eIP.bytes, hostIP.bytes, eIP.family == AF_INET ? 4 : 16) == 0)
        return true;
      continue;
    }
    // A name entry never matches a host given as an IP.
    if (hostIsIP) continue;
    // ".example.org" matches "a.example.org" but not "example.org" itself.
    if (eHost.starts_with(".")) {
      // Subdomains only.
      if (host.size() > eHost.size() && host.ends_with(eHost)) return true;
      continue;
    }
    if (eHost.starts_with("*.")) eHost = eHost.substr(1);
    // A plain entry matches the name and its subdomains. The joined dot keeps "badexample.org"
    // from matching "example.org".
    if (host == eHost || (host.size() > eHost.size() && host.ends_with("." + eHost))) return true;
  }
  return false;
}

}  // namespace

proxyEnv proxyEnv::fromEnvironment() {
  proxyEnv e;
  e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = envAny("NO_PROXY", "no_proxy");
  return e;
}

bool parseURL(const std::string& url, urlParts& out) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  out = urlParts{};
  out.scheme = lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  size_t pathStart = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathStart);
  out.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
  if (out.target.empty() || out.target[0] == '?') out.target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    out.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return false;
  int port = 0;
  splitHostPort(authority, out.host, port);
  if (out.host.empty()) return false;
  out.host = lower(out.host);
  if (port < 0 || port > 65535) return false;
  // Port 0 from splitHostPort means no port was written, so the scheme's default applies.
  out.port = port != 0 ? port : defaultPort(out.scheme);
  return true;
}

// A URL that does not parse, or a scheme other than the four, yields no proxy.
std::string proxyForURL(const std::string& url, const proxyEnv& env) {
  urlParts u;
  if (!parseURL(url, u)) return "";
  std::string proxy;
  if (u.scheme == "https" || u.scheme == "wss")
    proxy = env.httpsProxy;
  else if (u.scheme == "http" || u.scheme == "ws")
    proxy = env.httpProxy;
  proxy = trim(proxy);
  if (proxy.empty()) return "";
  if (isLoopback(u.host)) return "";
  if (noProxyMatches(env.noProxy, u.host, u.port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string proxyForURL(const std::string& url) {
  return proxyForURL(url, proxyEnv::fromEnvironment());
}

}  // namespace nv
