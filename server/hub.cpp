/*
 * Keeps the relay's in-memory registry of host and viewer connections, indexed three ways. slots_
 * maps a Public ID to at most one host and one viewer, with the viewer's session ID. sessions_
 * maps an attached viewer's session ID back to that Public ID, and members_ maps each registered
 * peer pointer to its role and Public ID so that left() can find its slot. hostWait and viewerJoin
 * check the store, fill a slot and pair once both sides are present; left, retireHost and
 * endSession undo this. Every method takes mu_.
 */
#include "hub.h"

#include "log.h"
#include "secrets.h"
#include "store.h"

namespace nvsvc {

// The store lookup and the empty-host check run under one lock, so two connections with the same
// Public ID cannot both pass the check. A store error is passed up unchanged.
nv::Status hub::hostWait(const std::shared_ptr<relayPeer>& p, const std::string& publicID) {
  if (publicID.empty()) return nv::makeError("host_wait without a Public ID");
  std::lock_guard lock(mu_);
  auto host = store_.hostByPublicID(publicID);
  if (!host) return host.error();
  if (!*host) return nv::makeError("host_wait for a Public ID that is not sharing");
  // operator[] creates the slot on first use. A viewer that joined earlier may already be in it,
  // which is how pairing works whichever side arrives first.
  auto& s = slots_[publicID];
  if (s.host) {
    // The first connection keeps the ID: anyone who merely knows the Public ID
    // must not be able to push the real host out and stand in for it.
    return nv::makeError("host_wait for a Public ID that already has a host connection");
  }
  s.host = p;
  // Without this entry left() could not map the closing connection back to its slot.
  members_[p.get()] = member{true, publicID};
  logLine("relay: host " + publicID + " waiting (" + p->label() + ")");
  pairIfReady(s);
  return {};
}

// An empty session ID skips the store and is treated as an unknown session. A wrong installation
// ID gets the same text as a missing session.
nv::Status hub::viewerJoin(const std::shared_ptr<relayPeer>& p, const std::string& sessionID,
                           const std::string& installationID) {
  std::lock_guard lock(mu_);
  auto rec = sessionID.empty() ? nv::Result<std::optional<sessionRecord>>(std::nullopt)
                               : store_.session(sessionID);
  if (!rec) return rec.error();
  if (!*rec || !sameSecret((*rec)->viewerInstallationID, installationID)) {
    return nv::makeError("Oturum bulunamadı.");
  }
  const auto& r = **rec;
  if (r.endedAt != 0) return nv::makeError("Oturum sona erdi.");
  auto& s = slots_[r.hostPublicID];
  // Only one viewer is allowed per Public ID. The refusal text differs depending on whether this
  // session or another one holds the slot.
  if (s.viewer) {
    return nv::makeError(s.sessionID == sessionID
                             ? "Bu oturuma zaten bir görüntüleyici bağlı."
                             : "Uzak bilgisayarda şu anda başka bir oturum açık.");
  }
  // The store is marked before any in-memory state changes, so a store failure leaves the registry
  // untouched.
  if (auto st = store_.markJoined(sessionID); !st) return st.error();
  s.viewer = p;
  s.sessionID = sessionID;
  sessions_[sessionID] = r.hostPublicID;
  members_[p.get()] = member{false, r.hostPublicID};
  logLine("relay: viewer joined session " + shortID(sessionID) + " of host " + r.hostPublicID +
          (s.host ? "" : " (host not connected yet)"));
  pairIfReady(s);
  return {};
}

// Runs after every join, so the pair forms as soon as the second side arrives. Both calls only
// queue work on the peers, which is why they can be made while mu_ is held.
void hub::pairIfReady(slot& s) {
  if (!s.host || !s.viewer) return;
  s.host->paired(s.viewer);
  s.viewer->paired(s.host);
  logLine("relay: session " + shortID(s.sessionID) + " paired");
}

// The pointer is only looked up and compared, never dereferenced. An unknown peer, or one already
// removed by its partner's departure, returns here.
void hub::left(const relayPeer* p) {
  std::lock_guard lock(mu_);
  auto m = members_.find(p);
  if (m == members_.end()) return;
  member who = m->second;
  members_.erase(m);
  auto it = slots_.find(who.publicID);
  if (it == slots_.end()) return;
  slot& s = it->second;
  // Comparing s.host with p keeps a stale entry from clearing a different connection registered
  // under the same ID.
  if (who.host && s.host.get() == p) {
    s.host.reset();
    if (s.viewer) {
      s.viewer->partnerLeft();
      // Removing the viewer's entry here makes its own later call to left() return early.
      members_.erase(s.viewer.get());
      sessions_.erase(s.sessionID);
      s.viewer.reset();
    }
    // A host's departure ends its sharing: the client never reconnects under the
    // same ID, and nobody else may take the ID over.
    if (auto st = store_.dropHost(who.publicID, "host_left"); !st) logLine(st.error().text);
    logLine("relay: host " + who.publicID + " left");
  } else if (!who.host && s.viewer.get() == p) {
    // The host stays registered and waits for a later viewer. Only the session is ended in the
    // store.
    s.viewer.reset();
    sessions_.erase(s.sessionID);
    if (auto r = store_.endSession(s.sessionID, "viewer_left"); !r) logLine(r.error().text);
    if (s.host) s.host->partnerLeft();
    logLine("relay: viewer of session " + shortID(s.sessionID) + " left");
    // The session ID is cleared after its last use in the log line, so the slot is ready for a new
    // session.
    s.sessionID.clear();
  }
  // A slot with neither side is erased, so slots_ does not grow with dead Public IDs.
  if (!s.host && !s.viewer) slots_.erase(it);
}

// With a host present, only its shutdown is queued; the cleanup happens when that connection
// closes and calls left(). With only a waiting viewer, the viewer is told, unregistered and its
// slot erased right away.
void hub::retireHost(const std::string& publicID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(publicID);
  if (it == slots_.end()) return;
  slot& s = it->second;
  if (s.host) {
    s.host->shutdown();  // its departure tells a paired viewer
  } else if (s.viewer) {
    s.viewer->partnerLeft();
    members_.erase(s.viewer.get());
    sessions_.erase(s.sessionID);
    slots_.erase(it);
  }
}

// Only a session with an attached viewer is found. The viewer's shutdown later runs left(), which
// ends the session in the store and frees the slot.
void hub::endSession(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return;
  auto sl = slots_.find(it->second);
  if (sl != slots_.end() && sl->second.viewer) sl->second.viewer->shutdown();
}

bool hub::viewerAttached(const std::string& publicID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(publicID);
  return it != slots_.end() && it->second.viewer != nullptr;
}

// Only queues closes. Entries go as connections call left(), or all at once in clear().
void hub::shutdownAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : slots_) {
    if (s.host) s.host->shutdown();
    if (s.viewer) s.viewer->shutdown();
  }
}

// Dropping the shared pointers lets the peer objects be destroyed once nothing else holds them.
void hub::clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
  sessions_.clear();
  members_.clear();
}

// A slot holding both sides counts once in each of hosts, viewers and paired.
hub::counts hub::count() {
  std::lock_guard lock(mu_);
  counts c;
  for (auto& [id, s] : slots_) {
    c.hosts += s.host ? 1 : 0;
    c.viewers += s.viewer ? 1 : 0;
    c.paired += (s.host && s.viewer) ? 1 : 0;
  }
  return c;
}

}  // namespace nvsvc
