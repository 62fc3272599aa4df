/*
 * Validates the release manifest and builds download links. parseManifest reads a JSON object,
 * requires version and download_url, and accepts only http(s) URLs or paths starting with '/'. It
 * also requires a sha256 of 64 hexadecimal digits, stored lower-cased, and returns a readable
 * error at the first failed check. loadManifest reads the whole file and prefixes any error with
 * its path. The remaining functions are string helpers for URLs, Host headers and download file
 * names.
 */
#include "manifest.h"

#include <fstream>
#include <sstream>

#include "json_lenient.h"

namespace nvsvc {

nv::Result<releaseManifest> parseManifest(std::string_view text) {
  auto obj = nv::json::parseObject(text);
  if (!obj) return nv::makeError("yayın tanımı bir JSON nesnesi değil");
  releaseManifest m;
  m.version = nv::json::getString(*obj, "version");
  m.downloadURL = nv::json::getString(*obj, "download_url");
  m.sha256 = nv::json::getString(*obj, "sha256");
  if (m.version.empty()) return nv::makeError("yayın tanımında \"version\" yok");
  if (m.downloadURL.empty()) return nv::makeError("yayın tanımında \"download_url\" yok");
  // rfind(prefix, 0) == 0 is a starts-with test.
  bool absolute = m.downloadURL.rfind("http://", 0) == 0 || m.downloadURL.rfind("https://", 0) == 0;
  // front() is only reached for a non-empty URL, because the empty case returned above.
  if (!absolute && m.downloadURL.front() != '/') {
    return nv::makeError("yayın tanımında \"download_url\" http(s):// ya da / ile başlamalı");
  }
  if (m.sha256.size() != 64)
    return nv::makeError("yayın tanımında \"sha256\" 64 onaltılık hane olmalı");
  for (char& c : m.sha256) {
    // Upper-case digits are lowered in place, so "AB…" is stored as "ab…".
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return nv::makeError("yayın tanımında \"sha256\" 64 onaltılık hane olmalı");
    }
  }
  return m;
}

nv::Result<releaseManifest> loadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nv::makeError("yayın tanımı okunamadı: " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto m = parseManifest(ss.str());
  if (!m) return nv::wrapError(path + ": ", m.error());
  return m;
}

std::string absoluteURL(std::string_view url, std::string_view scheme, std::string_view host) {
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return std::string(url);
  std::string out(scheme);
  out.append("://").append(host);
  if (url.empty() || url.front() != '/') out.push_back('/');
  out.append(url);
  return out;
}

bool plainHostHeader(std::string_view host) {
  // ':' and the brackets admit a port and an IPv6 literal such as "[::1]:8080". A '/', '@' or
  // space rejects the header.
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool plainFileName(std::string_view name) {
  // A leading dot rules out ".", ".." and hidden files. With no '/' allowed, the name cannot leave
  // the folder.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace nvsvc
