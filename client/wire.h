// Session messages on the relay: types, builders, binary layouts, and the
// sorting that each end's reader applies to what arrives. Pure functions,
// shared by the program and the service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv::wire {

inline constexpr std::string_view kHostWait = "host_wait";
inline constexpr std::string_view kViewerJoin = "viewer_join";
inline constexpr std::string_view kSessionReady = "session_ready";
inline constexpr std::string_view kPeerLeft = "peer_left";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kFileStart = "file_start";
inline constexpr std::string_view kFileEnd = "file_end";
inline constexpr std::string_view kFileAck = "file_ack";
inline constexpr std::string_view kFileError = "file_error";
inline constexpr std::string_view kMeta = "meta";

inline constexpr uint8_t kFrameKind = 0x01;
inline constexpr uint8_t kChunkKind = 0x02;
inline constexpr size_t kTransferIDLen = 16;
inline constexpr size_t kChunkHeaderLen = 1 + kTransferIDLen;  // 17
inline constexpr size_t kMaxChunkData = 65536;

using TransferID = std::array<uint8_t, kTransferIDLen>;

// 32 lower-case hexadecimal digits, high half first.
std::string hexLower(const TransferID& id);

// Text builders: one JSON object followed by a line feed.
std::string hostWait(std::string_view publicIDDigits);
std::string viewerJoin(std::string_view sessionID, std::string_view installationID);
std::string sessionReady();
std::string peerLeft();
std::string errorMessage(std::string_view text);
std::string inputKey(int keyCode, bool down);
// kind "mousedown", "mouseup", "move" or "click".
std::string inputPointer(std::string_view kind, double nx, double ny, std::string_view button);
std::string inputWheel(double nx, double ny, double wheelX, double wheelY);
std::string fileStart(std::string_view transferID, std::string_view name, int64_t size);
std::string fileEnd(std::string_view transferID);
std::string fileAck(std::string_view transferID, std::string_view path);
std::string fileError(std::string_view transferID, std::string_view error);
std::string meta(std::string_view event);

// Binary layouts.
std::string frameMessage(std::string_view jpeg);
std::string chunkMessage(const TransferID& id, std::string_view data);

// One input event as the host reads it: all eight keys, missing ones empty.
struct InputEvent {
  std::string kind;
  int64_t keyCode = 0;  // cut toward zero
  bool down = false;
  double nx = 0, ny = 0;
  std::string button;
  double wheelX = 0, wheelY = 0;
};

enum class HostMsg { Drop, Chunk, SessionReady, PeerLeft, Input, FileStart, FileEnd };

struct HostMessage {
  HostMsg kind = HostMsg::Drop;
  TransferID chunkID{};          // Chunk
  std::string_view chunkData;    // Chunk: points into the bytes given to sortHostMessage
  InputEvent input;              // Input
  std::string transferID;        // FileStart, FileEnd: exactly as received
  std::string name;              // FileStart
  int64_t size = 0;              // FileStart: cut toward zero, 0 when missing
};

// The host reader's sorting of one whole message.
HostMessage sortHostMessage(bool binary, std::string_view bytes);

enum class ViewerMsg { Drop, Frame, SessionReady, PeerLeft, FileAck, FileError, Error };

struct ViewerMessage {
  ViewerMsg kind = ViewerMsg::Drop;
  std::string text;  // FileAck: path; FileError and Error: the "%v" form of `error`
};

// The viewer reader's sorting: every binary message is a frame (JPEG from
// its first byte; decoding decides whether it is kept).
ViewerMessage sortViewerMessage(bool binary, std::string_view bytes);

// The `type` of a text message, for the relay's first-message and meta checks;
// nullopt when the text is not an object with a string `type`.
std::optional<std::string> messageType(std::string_view text);

}  // namespace nv::wire
