// Sending one file from the viewer (Ctrl+O).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

// What the sender needs of the viewer: its status line, its two writers
// (each one whole message under the viewer's write lock) and its flag.
struct fileSendTarget {
  std::function<void(const std::string&)> setStatus;
  std::function<Status(std::string_view)> sendJSON;
  std::function<Status(std::string_view)> sendBinary;
  std::atomic<bool>* sending = nullptr;
};

// Opens the open-file dialog and sends the chosen file; reports only through
// setStatus. Runs on a task of the viewer's own.
void sendFileDialog(const fileSendTarget& target);

// The open-file dialog: a full path, or "iptal" when cancelled.
Result<std::string> pickOpenFile();

}  // namespace nv
