// Settings files and lenient JSON from disk or the wire must never crash a reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "json_lenient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nv::config c = nv::decodeConfig(text);
  (void)nv::encodeConfig(c);
  if (auto obj = nv::json::parseObject(text)) {
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      (void)nv::json::getInt(*obj, it.key());
      (void)nv::json::plainForm(&*it);
    }
  }
  return 0;
}
