#include "relay_rules.h"

#include <optional>

#include "json_lenient.h"
#include "wire.h"

namespace nvsvc::relay {

namespace {
std::string digitsOf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Types only the relay itself may send, and the two greetings: a peer that
// writes one of these is never believed, so the other end cannot be told a
// false session_ready, peer_left or relay error.
bool reserved(std::string_view type) {
  using namespace nv::wire;
  return type == kSessionReady || type == kPeerLeft || type == kError || type == kHostWait ||
         type == kViewerJoin;
}
}  // namespace

firstMessage readFirst(bool binary, std::string_view bytes) {
  firstMessage f;
  if (binary || bytes.size() > kMaxText) return f;
  auto obj = nv::json::parseObject(bytes);
  if (!obj) return f;
  const auto* t = nv::json::findKey(*obj, "type");
  if (!t || !t->is_string()) return f;
  const auto& type = t->get_ref<const std::string&>();
  if (type == nv::wire::kHostWait) {
    f.kind = role::host;
    f.publicID = digitsOf(nv::json::getString(*obj, "public_id"));
  } else if (type == nv::wire::kViewerJoin) {
    f.kind = role::viewer;
    f.sessionID = nv::json::getString(*obj, "session_id");
    f.installationID = nv::json::getString(*obj, "installation_id");
  }
  return f;
}

action fromHost(bool binary, std::string_view bytes) {
  if (binary) {
    // A frame must hold at least one byte of image.
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == nv::wire::kFrameKind &&
        bytes.size() <= kMaxFrame) {
      return action::passFrame;
    }
    return action::drop;
  }
  if (bytes.size() > kMaxText) return action::drop;
  auto type = nv::wire::messageType(bytes);
  if (type && (reserved(*type) || *type == nv::wire::kMeta)) return action::drop;
  return action::pass;
}

action fromViewer(bool binary, std::string_view bytes) {
  if (binary) {
    // Chunks, and any other binary the host's reader is to judge itself.
    return bytes.size() <= kMaxChunk ? action::pass : action::drop;
  }
  if (bytes.size() > kMaxText) return action::drop;
  auto type = nv::wire::messageType(bytes);
  if (type && *type == nv::wire::kMeta) return action::consume;
  if (type && reserved(*type)) return action::drop;
  return action::pass;
}

std::string metaEvent(std::string_view text) {
  auto obj = nv::json::parseObject(text);
  return obj ? nv::json::getString(*obj, "event") : std::string();
}

}  // namespace nvsvc::relay
