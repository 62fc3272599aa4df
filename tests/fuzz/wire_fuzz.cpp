// Relay messages at both readers: any bytes, as text or binary, must sort
// without crashing or reading outside the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so ASan catches any read past the end.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (bool binary : {false, true}) {
    auto h = nv::wire::sortHostMessage(binary, bytes);
    if (h.kind == nv::wire::HostMsg::Chunk) {
      volatile char sink = 0;
      for (char c : h.chunkData) sink = static_cast<char>(sink ^ c);
      (void)sink;
    }
    auto v = nv::wire::sortViewerMessage(binary, bytes);
    (void)v.text.size();
  }
  (void)nv::wire::messageType(bytes);
  return 0;
}
