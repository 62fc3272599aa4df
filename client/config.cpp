/*
 * Reads and writes the per-user settings as indented JSON in a folder under XDG_CONFIG_HOME, else
 * HOME/.config, else the working directory. encodeConfig writes keys in a fixed order and passes
 * the remote password through protectSecret. decodeConfig reads each field leniently and reverses
 * that step. loadConfig adds the default service addresses, and saveConfig replaces the file
 * through a private temporary file.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "json_lenient.h"
#include "protect.h"

namespace nv {

namespace {

using OJson = nlohmann::ordered_json;

// An empty variable counts as unset. If the working directory cannot be read, the empty path makes
// the settings folder relative.
std::filesystem::path configBase() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

void mkdirs(const std::filesystem::path& dir) {
  // Create each missing level with 0755, as the folders of a user's settings are.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // The root level is skipped because mkdir on it always fails with something other than EEXIST,
    // which would stop the loop.
    if (cur.empty() || cur == cur.root_path()) continue;
    // Any other failure stops silently, leaving deeper levels unmade; the later file open reports
    // the problem.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

std::string lenientString(const json::Json& obj, std::string_view key) {
  return json::getString(obj, key);
}

}  // namespace

std::string defaultAPIBase() { return std::string("https://") + NV_SERVICE_HOST + "/api"; }
std::string defaultWSURL() { return std::string("wss://") + NV_SERVICE_HOST + "/ws"; }

std::filesystem::path mustConfigDir() {
  auto dir = configBase() / "NorvantaRemote";
  mkdirs(dir);
  return dir;
}

// Each call goes through mustConfigDir, so the folder is re-created if it was removed.
std::filesystem::path configPath() { return mustConfigDir() / "config.json"; }

Result<std::string> encodeConfig(const config& c) {
  OJson j;
  j["installation_id"] = c.InstallationID;
  j["api_base"] = c.APIBase;
  j["ws_url"] = c.WSURL;
  if (c.LastRemote) {
    const lastRemote& r = *c.LastRemote;
    auto pw = protectSecret(r.Password);
    // A password that cannot be protected gives no file text at all, never a file holding it
    // unprotected.
    if (!pw) return pw.error();
    OJson lr;
    lr["public_id"] = r.PublicID;
    lr["password"] = *pw;
    lr["hostname"] = r.Hostname;
    lr["display_name"] = r.DisplayName;
    lr["os_info"] = r.OSInfo;
    lr["connected_at"] = r.ConnectedAt;
    j["last_remote"] = std::move(lr);
  }
  try {
    // dump throws on strings that are not valid UTF-8, and that comes back as an error.
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return makeError(std::string("json: ") + e.what());
  }
}

config decodeConfig(std::string_view bytes) {
  config c;
  auto obj = json::parseObject(bytes);
  // Text that does not parse as an object gives an all-empty record.
  if (!obj) return c;
  c.InstallationID = lenientString(*obj, "installation_id");
  c.APIBase = lenientString(*obj, "api_base");
  c.WSURL = lenientString(*obj, "ws_url");
  // last_remote is kept only when it is an object; any other value leaves LastRemote unset.
  if (const json::Json* lr = json::findKey(*obj, "last_remote"); lr && lr->is_object()) {
    lastRemote r;
    r.PublicID = lenientString(*lr, "public_id");
    r.Password = unprotectSecret(lenientString(*lr, "password"));
    r.Hostname = lenientString(*lr, "hostname");
    r.DisplayName = lenientString(*lr, "display_name");
    r.OSInfo = lenientString(*lr, "os_info");
    r.ConnectedAt = lenientString(*lr, "connected_at");
    c.LastRemote = std::move(r);
  }
  return c;
}

config loadConfig() {
  std::ifstream in(configPath(), std::ios::binary);
  config c;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    c = decodeConfig(ss.str());
  }
  // An empty address is replaced whether the file was missing or the value was damaged;
  // InstallationID stays empty.
  if (c.APIBase.empty()) c.APIBase = defaultAPIBase();
  if (c.WSURL.empty()) c.WSURL = defaultWSURL();
  return c;
}

Status saveConfig(const config& c) {
  auto bytes = encodeConfig(c);
  if (!bytes) return bytes.error();
  auto path = configPath();
  // Written beside the file and renamed over it, so a crash leaves the old file whole.
  std::string tmp = (path.parent_path() / ".config.json.XXXXXX").string();
  // mkstemp rewrites the XXXXXX in tmp in place, so tmp then names the real temporary file.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return makeError("open " + path.string() + ": " + std::strerror(errno));
  const std::string& data = *bytes;
  size_t off = 0;
  // The mode is set before any byte of the protected password is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // errno is taken here because close below may change it.
  int err = ok ? 0 : errno;
  // fsync runs before rename so the new name never points at data still unwritten.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return makeError("write " + path.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace nv
