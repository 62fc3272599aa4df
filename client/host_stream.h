// The sharing side of a session, run inside the control process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cancel_signal.h"
#include "config.h"
#include "result.h"
#include "wire.h"

namespace nv {

class wsDialCancel;

// Starts sharing in a task of its own, replacing any running host session.
// Returns at once. Only cfg.WSURL is used.
void startHostStreamAsync(const config& cfg, const std::string& publicIDDigits);
// Stops the running host session, if any. Returns at once.
void stopHostStreamAsync();

// Waits until every session task, stopped or replaced ones included, has
// ended; false when the time ran out first.
bool waitHostStreamsEnded(std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kHostTick{100};
inline constexpr std::chrono::milliseconds kFrameWriteDeadline{800};
inline constexpr int kHostMaxWidth = 1440;
inline constexpr int kHostQuality = 68;

// What a session calls besides the connection. Made anew for each session,
// used by its tasks only, dropped when it ends.
struct hostHooks {
  // On the capture task: the whole frame message (kind byte + JPEG), or an
  // error, or empty bytes. The bytes stay valid until the next call.
  std::function<Result<std::string_view>()> captureFrame;
  // On the reader task, one event after the other.
  std::function<void(const wire::InputEvent&)> applyInput;
};

// X11 capture (widest frame 1440, quality 68) and XTest input on $DISPLAY.
hostHooks defaultHostHooks();
// Replaces how new sessions make their hooks; an empty function restores the default.
void setHostHooksFactory(std::function<hostHooks()> factory);

// One host session until sig is given; then returns sig's error. Returns
// earlier only when the dial or the first write fails, with that error.
Status runHostStream(const cancelSignal& sig, const std::string& publicIDDigits, const config& cfg,
                     hostHooks& hooks, const wsDialCancel* dialCancel = nullptr);

}  // namespace nv
