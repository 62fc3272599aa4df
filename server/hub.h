// The relay's registry: hosts waiting under their Public IDs, viewers of
// sessions, and the pairing of the two. Network-free: each connection is a
// relayPeer whose methods only queue work on that connection's own strand.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "result.h"

namespace nvsvc {

class store;

// One outgoing message: bytes kept alive by their owner.
struct outMessage {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  bool binary = false;
  bool frame = false;  // newest wins: may be replaced by a later frame before it goes out
  size_t size() const { return bytes.size(); }
};

class relayPeer {
 public:
  virtual ~relayPeer() = default;
  // All of these return at once; the work runs on the peer's own strand, in call order.
  virtual void paired(std::shared_ptr<relayPeer> partner) = 0;  // then session_ready
  virtual void partnerLeft() = 0;                               // peer_left; a viewer then closes
  virtual void deliver(outMessage m) = 0;
  virtual void refuse(std::string text) = 0;  // a viewer gets an error message; then close
  virtual void shutdown() = 0;
  // Bytes of text and chunks waiting to be written (frames excluded).
  virtual size_t queuedBytes() const = 0;
  // Runs resume once the queue is short again (or the peer has closed).
  virtual void whenDrained(std::function<void()> resume) = 0;
  virtual std::string label() const = 0;
};

class hub {
 public:
  explicit hub(store& st) : store_(st) {}

  // Registers a host under an issued, active Public ID that has no host connection yet.
  nv::Status hostWait(const std::shared_ptr<relayPeer>& p, const std::string& publicID);
  // Attaches the viewer of a live session opened by installationID; pairs at once
  // when the host is there, otherwise when it comes.
  nv::Status viewerJoin(const std::shared_ptr<relayPeer>& p, const std::string& sessionID,
                        const std::string& installationID);
  // The peer's connection has ended (called once per registered peer).
  void left(const relayPeer* p);

  // The Public ID was replaced or sharing stopped: its host connection closes.
  void retireHost(const std::string& publicID);
  // The session was ended through the API: its viewer connection closes.
  void endSession(const std::string& sessionID);
  bool viewerAttached(const std::string& publicID);
  void shutdownAll();
  // Lets go of every connection (after the network has stopped).
  void clear();

  struct counts {
    size_t hosts = 0, viewers = 0, paired = 0;
  };
  counts count();

 private:
  struct slot {
    std::shared_ptr<relayPeer> host;
    std::shared_ptr<relayPeer> viewer;
    std::string sessionID;
  };
  struct member {
    bool host = false;
    std::string publicID;
  };
  void pairIfReady(slot& s);

  store& store_;
  std::mutex mu_;
  std::unordered_map<std::string, slot> slots_;  // by Public ID
  std::unordered_map<std::string, std::string>
      sessions_;  // Session ID → Public ID (viewer attached)
  std::unordered_map<const relayPeer*, member> members_;
};

}  // namespace nvsvc
