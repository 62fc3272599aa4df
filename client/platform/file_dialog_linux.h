// The open-file dialog on GTK 3. GTK lives on one thread of its own for the
// whole process (the viewer's main thread belongs to SDL); it starts on first
// use and is joined when the process ends.
#pragma once

#include <optional>
#include <string>

#include "result.h"

namespace nv::platform {

struct openFileRequest {
  std::string title;
  std::string filterName;
  std::string filterPattern;
};

// Blocks the caller until the user answers. A value: the chosen path;
// nullopt: cancelled or closed. An error only when GTK cannot run here.
Result<std::optional<std::string>> showOpenFileDialog(const openFileRequest& req);

// Closes every open dialog as if cancelled and wakes its caller; used when
// the viewer ends while a dialog is up.
void cancelFileDialogs();

}  // namespace nv::platform
