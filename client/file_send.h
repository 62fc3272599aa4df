// Sending one file from the viewer (Ctrl+O).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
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

// The same with another picker in place of the dialog (tests).
using filePicker = std::function<Result<std::string>()>;
void sendFileDialog(const fileSendTarget& target, const filePicker& pick);

// The open-file dialog: a full path, or "iptal" when cancelled. Viewer only:
// it runs GTK on a thread of its own, which the control process must not do.
Result<std::string> pickOpenFile();

// The checks on the dialog's answer (nullopt: cancelled): "iptal", "boş yol",
// the file system's error, "klasör seçilemez", or the path.
Result<std::string> checkPickedPath(const std::optional<std::string>& path);

// Closes an open dialog as if cancelled, so a send task blocked in
// pickOpenFile returns; call it before joining that task when the viewer ends.
void cancelOpenFile();

// Status text for a file of 0 bytes, which is never announced.
inline constexpr std::string_view kEmptyFileText = "dosya boş, gönderilmedi";

}  // namespace nv
