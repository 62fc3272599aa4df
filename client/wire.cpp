/*
 * Builds and sorts the session's relay messages. Text builders start from typed(), which puts
 * "type" first in an ordered JSON object, then add their fields in a fixed order. finish() then
 * dumps the object on one line followed by a line feed. Binary messages are a kind byte followed
 * by the payload; chunks also carry the 16 raw transfer-ID bytes. The sort functions parse text
 * with the lenient JSON reader and read only the fields each type uses. Anything unknown or
 * malformed keeps kind Drop.
 */
#include "wire.h"

#include <cmath>

#include "json_lenient.h"

namespace nv::wire {

namespace {

using OJson = nlohmann::ordered_json;

std::string finish(const OJson& j) {
  // Indent -1 gives compact output. The replace handler substitutes invalid UTF-8 instead of
  // throwing, so odd bytes in a file name or error text cannot make a builder throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Integers go out without a fraction.
OJson number(double v) {
  // Example: 2.0 goes out as 2 and 0.5 as 0.5. The 9e15 bound keeps the cast inside int64_t and
  // below 2^53, where doubles still hold every whole number exactly.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) {
    return OJson(static_cast<int64_t>(v));
  }
  // JSON has no NaN or infinity, so such values are sent as 0.
  if (!std::isfinite(v)) return OJson(0);
  return OJson(v);
}

OJson typed(std::string_view type) {
  OJson j;
  j["type"] = type;
  return j;
}

}  // namespace

std::string hexLower(const TransferID& id) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (uint8_t b : id) {
    // Example: byte 0xA7 gives 'a' from b >> 4 and '7' from b & 15, so the high half comes first.
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string hostWait(std::string_view publicIDDigits) {
  auto j = typed(kHostWait);
  j["public_id"] = publicIDDigits;
  return finish(j);
}

std::string viewerJoin(std::string_view sessionID, std::string_view installationID) {
  auto j = typed(kViewerJoin);
  j["session_id"] = sessionID;
  j["installation_id"] = installationID;
  return finish(j);
}

std::string sessionReady() { return finish(typed(kSessionReady)); }
std::string peerLeft() { return finish(typed(kPeerLeft)); }

std::string errorMessage(std::string_view text) {
  auto j = typed(kError);
  j["error"] = text;
  return finish(j);
}

std::string inputKey(int keyCode, bool down) {
  auto j = typed(kInput);
  j["kind"] = "key";
  j["key_code"] = keyCode;
  j["down"] = down;
  return finish(j);
}

std::string inputPointer(std::string_view kind, double nx, double ny, std::string_view button) {
  auto j = typed(kInput);
  j["kind"] = kind;
  j["nx"] = number(nx);
  j["ny"] = number(ny);
  j["button"] = button;
  return finish(j);
}

std::string inputWheel(double nx, double ny, double wheelX, double wheelY) {
  auto j = typed(kInput);
  j["kind"] = "wheel";
  j["nx"] = number(nx);
  j["ny"] = number(ny);
  j["wheel_x"] = number(wheelX);
  j["wheel_y"] = number(wheelY);
  return finish(j);
}

std::string fileStart(std::string_view transferID, std::string_view name, int64_t size) {
  auto j = typed(kFileStart);
  j["transfer_id"] = transferID;
  j["name"] = name;
  j["size"] = size;
  return finish(j);
}

std::string fileEnd(std::string_view transferID) {
  auto j = typed(kFileEnd);
  j["transfer_id"] = transferID;
  return finish(j);
}

std::string fileAck(std::string_view transferID, std::string_view path) {
  auto j = typed(kFileAck);
  j["transfer_id"] = transferID;
  j["path"] = path;
  return finish(j);
}

std::string fileError(std::string_view transferID, std::string_view error) {
  auto j = typed(kFileError);
  j["transfer_id"] = transferID;
  j["error"] = error;
  return finish(j);
}

std::string meta(std::string_view event) {
  auto j = typed(kMeta);
  j["event"] = event;
  return finish(j);
}

// The layout is the frame kind byte, then the JPEG bytes unchanged. There is no length field,
// since the WebSocket message carries the size.
std::string frameMessage(std::string_view jpeg) {
  std::string m;
  m.reserve(1 + jpeg.size());
  m.push_back(static_cast<char>(kFrameKind));
  m.append(jpeg);
  return m;
}

std::string chunkMessage(const TransferID& id, std::string_view data) {
  std::string m;
  m.reserve(kChunkHeaderLen + data.size());
  m.push_back(static_cast<char>(kChunkKind));
  // The 16 ID bytes go out raw, not as hex, so the data starts at offset kChunkHeaderLen (17).
  m.append(reinterpret_cast<const char*>(id.data()), id.size());
  m.append(data);
  return m;
}

namespace {
// Parsed object and its string `type`; nullopt when either is missing.
std::optional<std::pair<json::Json, std::string>> parseTyped(std::string_view text) {
  auto obj = json::parseObject(text);
  if (!obj) return std::nullopt;
  // An object without a string "type" is rejected as a whole, so both sorters leave it as Drop.
  const json::Json* t = json::findKey(*obj, "type");
  if (!t || !t->is_string()) return std::nullopt;
  std::string type = t->get<std::string>();
  return std::make_pair(std::move(*obj), std::move(type));
}
}  // namespace

std::optional<std::string> messageType(std::string_view text) {
  auto p = parseTyped(text);
  if (!p) return std::nullopt;
  return p->second;
}

HostMessage sortHostMessage(bool binary, std::string_view bytes) {
  HostMessage m;
  if (binary) {
    // A binary message shorter than the 17-byte header, or with another first byte, stays Drop. A
    // bare header with no data is still a chunk, with empty chunkData.
    if (bytes.size() >= kChunkHeaderLen && static_cast<uint8_t>(bytes[0]) == kChunkKind) {
      m.kind = HostMsg::Chunk;
      for (size_t i = 0; i < kTransferIDLen; ++i) m.chunkID[i] = static_cast<uint8_t>(bytes[1 + i]);
      // chunkData is a view into bytes, so it stays valid only while the caller's buffer lives.
      m.chunkData = bytes.substr(kChunkHeaderLen);
    }
    return m;
  }
  // Text whose type is not listed below, including known types such as error, returns with kind
  // Drop for the host.
  auto p = parseTyped(bytes);
  if (!p) return m;
  const auto& [obj, type] = *p;
  if (type == kSessionReady) {
    m.kind = HostMsg::SessionReady;
  } else if (type == kPeerLeft) {
    m.kind = HostMsg::PeerLeft;
  } else if (type == kInput) {
    m.kind = HostMsg::Input;
    // Each field is read on its own, so an input message missing some keys still sorts as Input,
    // with those keys at the getters' empty values.
    m.input.kind = json::getString(obj, "kind");
    m.input.keyCode = json::getInt(obj, "key_code");
    m.input.down = json::getBool(obj, "down");
    m.input.nx = json::getNumber(obj, "nx");
    m.input.ny = json::getNumber(obj, "ny");
    m.input.button = json::getString(obj, "button");
    m.input.wheelX = json::getNumber(obj, "wheel_x");
    m.input.wheelY = json::getNumber(obj, "wheel_y");
  } else if (type == kFileStart) {
    m.kind = HostMsg::FileStart;
    m.transferID = json::getString(obj, "transfer_id");
    m.name = json::getString(obj, "name");
    m.size = json::getInt(obj, "size");
  } else if (type == kFileEnd) {
    m.kind = HostMsg::FileEnd;
    m.transferID = json::getString(obj, "transfer_id");
  }
  return m;
}

ViewerMessage sortViewerMessage(bool binary, std::string_view bytes) {
  ViewerMessage m;
  if (binary) {
    // No byte is checked or copied here. The caller keeps the original message and decodes it as
    // the frame.
    m.kind = ViewerMsg::Frame;
    return m;
  }
  auto p = parseTyped(bytes);
  if (!p) return m;
  const auto& [obj, type] = *p;
  if (type == kSessionReady) {
    m.kind = ViewerMsg::SessionReady;
  } else if (type == kPeerLeft) {
    m.kind = ViewerMsg::PeerLeft;
  } else if (type == kFileAck) {
    m.kind = ViewerMsg::FileAck;
    m.text = json::getString(obj, "path");
  } else if (type == kFileError) {
    m.kind = ViewerMsg::FileError;
    // Unlike path, error is taken as the raw value from findKey and turned into text by plainForm,
    // so its JSON type is not required to be a string.
    m.text = json::plainForm(json::findKey(obj, "error"));
  } else if (type == kError) {
    m.kind = ViewerMsg::Error;
    m.text = json::plainForm(json::findKey(obj, "error"));
  }
  return m;
}

}  // namespace nv::wire
