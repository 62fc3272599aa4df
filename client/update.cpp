#include "update.h"

namespace nv {

// Placeholder until the update applier lands.
Status runApplyUpdate(const std::string&, const std::string&) {
  return makeError("güncelleme uygulayıcı bu sürümde yok (runApplyUpdate henüz yapılmadı)");
}

}  // namespace nv
