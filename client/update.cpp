#include "update.h"

namespace nv {

// Placeholders until the update check and applier land: nothing is started.
updateOutcome checkAndApplyUpdate(const std::string&) { return {}; }

Status runApplyUpdate(const std::string&, const std::string&) {
  return makeError("güncelleme uygulayıcı bu sürümde yok (runApplyUpdate henüz yapılmadı)");
}

}  // namespace nv
