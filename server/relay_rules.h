// What the relay does with each message: the first message's role, and the
// routing of later messages from each end. Pure functions of the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvsvc::relay {

inline constexpr size_t kMaxText = 64 * 1024;
inline constexpr size_t kMaxFrame = 8 * 1024 * 1024 + 1;  // kind byte + JPEG
inline constexpr size_t kMaxChunk = 65553;                // 17-byte header + 65,536 data bytes

enum class role { none, host, viewer };

struct firstMessage {
  role kind = role::none;
  std::string publicID;        // host: digits only
  std::string sessionID;       // viewer
  std::string installationID;  // viewer
};

// host_wait or viewer_join; anything else (binary, not JSON, another type) is role::none.
firstMessage readFirst(bool binary, std::string_view bytes);

enum class action {
  drop,       // not passed on
  pass,       // to the partner unchanged
  passFrame,  // to the viewer without the kind byte
  consume,    // meant for the relay itself (meta)
};

action fromHost(bool binary, std::string_view bytes);
action fromViewer(bool binary, std::string_view bytes);

// The `event` of a meta message, for the log (empty when missing).
std::string metaEvent(std::string_view text);

}  // namespace nvsvc::relay
