// One WebSocket connection to the relay (ws:// or wss://, through the shared
// proxy resolver). Whole messages only; safe to read on one thread while
// others write or close.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

struct wsMessage {
  bool binary = false;
  std::string data;
};

// Lets another thread abort a dial that is under way (sharing stopped,
// process ending). Cancelling before the dial starts makes it fail at once.
class wsDialCancel {
 public:
  wsDialCancel();
  ~wsDialCancel();
  void cancel();
  bool cancelled() const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class wsConn {
 public:
  // Connect, proxy tunnel, TLS and upgrade within `limit` together.
  // Errors read "ws dial: <reason>".
  static Result<std::unique_ptr<wsConn>> dial(
      const std::string& url, const wsDialCancel* cancel = nullptr,
      std::chrono::milliseconds limit = std::chrono::seconds(15));

  ~wsConn();
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // Blocks until one whole message arrives, the peer goes, or close() is called.
  Result<wsMessage> read();

  // One whole message. With a deadline the write fails when it has not
  // finished in time. After any failed write every later write fails at once.
  Status writeText(std::string_view text,
                   std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  Status writeBinary(std::string_view bytes,
                     std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // Closes the network connection (no closing handshake); idempotent, any thread.
  void close();

  struct Impl;
  explicit wsConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv
