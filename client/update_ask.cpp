// The check as the control window runs it: the question is the modal Yes/No box.
// Kept apart so code that supplies its own question does not need the box.
#include "msgbox.h"
#include "update.h"

namespace nv {

updateOutcome checkAndApplyUpdate(const std::string& apiBase) {
  updateCheckDeps deps;
  deps.ask = messageBoxYesNo;
  return checkAndApplyUpdateWith(apiBase, deps);
}

}  // namespace nv
