#include "gui.h"

namespace nv {

// Placeholder until the control window lands.
Status runGUI() { return makeError("denetim penceresi bu sürümde yok (runGUI henüz yapılmadı)"); }

}  // namespace nv
