// The per-user settings record and its file "config.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

struct lastRemote {
  std::string PublicID;
  std::string Password;  // plain formatted text in memory; protected in the file
  std::string Hostname;
  std::string DisplayName;
  std::string OSInfo;
  std::string ConnectedAt;
};

struct config {
  std::string InstallationID;
  std::string APIBase;
  std::string WSURL;
  std::optional<lastRemote> LastRemote;
};

std::string defaultAPIBase();
std::string defaultWSURL();

// The settings folder, created (0755) with its parents; creation failures ignored.
std::filesystem::path mustConfigDir();
std::filesystem::path configPath();

// Never fails: a missing or damaged file gives the defaults.
config loadConfig();
// Atomic replace (temporary file + rename), file mode 0600.
Status saveConfig(const config& c);

// The file form and its lenient reading, apart from the disk.
Result<std::string> encodeConfig(const config& c);
config decodeConfig(std::string_view bytes);  // defaults not applied

}  // namespace nv
