#include "viewer_stream.h"

namespace nv {

// Placeholder until the viewer lands.
Status runViewerStream(const config&, const std::string&, const std::string&) {
  return makeError("izleyici bu sürümde yok (runViewerStream henüz yapılmadı)");
}

}  // namespace nv
