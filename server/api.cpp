/*
 * Turns each apiRequest into an apiReply: handle wraps route in a catch, and route strips the
 * query, sends the six POST paths through a table of member pointers, and serves the version
 * manifest and /downloads/ files to GET or HEAD. The POST handlers follow one pattern: parse the
 * body as a JSON object, read and bound the fields, confirm the installation with store_, then
 * act. Sharing, stopping and connecting keep store_, hub_ and guard_ in step, so a replaced or
 * dropped Public ID is retired in the hub and its guess counters are forgotten. Failures on the
 * server side are logged and answered with a generic 500.
 */
#include "api.h"

#include <exception>
#include <optional>
#include <string_view>

#include "guard.h"
#include "hub.h"
#include "json_lenient.h"
#include "log.h"
#include "manifest.h"
#include "secrets.h"
#include "store.h"

namespace nvsvc {

namespace {

using nv::json::Json;

// Longest accepted text field in bytes, because size() counts bytes: 255 bytes pass and 256 are
// refused.
constexpr size_t kMaxField = 255;

apiReply text(int status, std::string body) {
  apiReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

apiReply object(const Json& j) {
  apiReply r;
  // Compact dump (indent -1) with the replace error handler, so invalid UTF-8 in a stored string
  // is substituted instead of throwing; contentType keeps its application/json default.
  r.body = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return r;
}

// The error detail goes only to the log, and the caller always sees the same fixed text with
// status 500.
apiReply serverError(std::string_view what, const nv::Error& e) {
  logLine(std::string(what) + ": " + e.text);
  return text(500, "Sunucu hatası, lütfen biraz sonra yeniden deneyin.");
}

apiReply unknownInstallation() {
  return text(403, "Kurulum tanınmadı. Programı yeniden başlatıp tekrar deneyin.");
}

apiReply wrongCredentials() { return text(403, "Uzak ID veya parola hatalı."); }
apiReply noSession() { return text(404, "Oturum bulunamadı."); }

// Keeps ASCII digits only, so "123 456-789" becomes "123456789"; input with no digits gives an
// empty string.
std::string digitsOf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// The body as a JSON object, or the refusal to send.
std::optional<Json> body(const apiRequest& req, apiReply& refusal) {
  // On failure the caller returns refusal (400); on success refusal is left untouched.
  auto obj = nv::json::parseObject(req.body);
  if (!obj) refusal = text(400, "Geçersiz istek: gövde bir JSON nesnesi olmalı.");
  return obj;
}

// A text field of bounded length; false (with the refusal) when too long.
bool field(const Json& obj, const char* key, std::string& out, apiReply& refusal) {
  // Only the length is checked, and an empty value passes for the caller to judge.
  out = nv::json::getString(obj, key);
  if (out.size() <= kMaxField) return true;
  refusal = text(400, std::string("Geçersiz istek: \"") + key + "\" alanı çok uzun (en çok " +
                          std::to_string(kMaxField) + " bayt).");
  return false;
}

// The end reason as given when it is a short snake_case word.
std::string cleanReason(std::string_view r) {
  // "host_stopped" passes as it is, while "Timeout", "time-out", an empty reason or anything over
  // 32 bytes becomes "other".
  if (r.empty() || r.size() > 32) return "other";
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "other";
  }
  return std::string(r);
}

}  // namespace

api::api(store& st, hub& h, attemptGuard& g, apiConfig cfg)
    : store_(st), hub_(h), guard_(g), cfg_(std::move(cfg)) {
  // Hashes a fixed password once at startup so that sessionConnect can spend the same hashing work
  // on unknown IDs; if hashing fails, dummy_ keeps its default value.
  auto d = hashPassword("000000", cfg_.passwordIterations);
  if (d) dummy_ = *d;
}

apiReply api::handle(const apiRequest& req) {
  // Only std::exception and its subclasses are caught; what() goes to the log, and the caller gets
  // the generic 500.
  try {
    return route(req);
  } catch (const std::exception& e) {
    return serverError("api", nv::makeError(e.what()));
  }
}

apiReply api::route(const apiRequest& req) {
  std::string_view path = req.target;
  // The query is ignored when routing, so "/api/v1/session/end?x=1" matches the session/end entry.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);

  struct post {
    std::string_view path;
    apiReply (api::*fn)(const apiRequest&);
  };
  // Exact path matches. A listed path reached with any other method gets 405 and an Allow header
  // instead of falling through to the 404.
  static const post posts[] = {
      {"/api/v1/installations/register", &api::registerInstallation},
      {"/api/v1/device/host", &api::deviceHost},
      {"/api/v1/device/stop", &api::deviceStop},
      {"/api/v1/session/connect", &api::sessionConnect},
      {"/api/v1/session/heartbeat", &api::sessionHeartbeat},
      {"/api/v1/session/end", &api::sessionEnd},
  };
  for (const auto& p : posts) {
    if (path != p.path) continue;
    if (req.method != "POST") {
      auto r = text(405, "Bu adrese yalnızca POST isteği gönderilebilir.");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    return (this->*p.fn)(req);
  }
  // HEAD is treated exactly like GET in every branch below.
  bool get = req.method == "GET" || req.method == "HEAD";
  if (path == "/api/v1/client/version") {
    if (!get) {
      auto r = text(405, "Bu adrese yalnızca GET isteği gönderilebilir.");
      r.headers.emplace_back("Allow", "GET");
      return r;
    }
    return clientVersion(req);
  }
  constexpr std::string_view kDownloads = "/downloads/";
  // Prefix match; the rest of the path after /downloads/ is passed as the file name, which
  // download checks.
  if (path.substr(0, kDownloads.size()) == kDownloads) {
    if (!get) return text(405, "Bu adrese yalnızca GET isteği gönderilebilir.");
    return download(std::string(path.substr(kDownloads.size())));
  }
  // The root answers with the service name only to GET or HEAD; any other method there falls
  // through to the 404.
  if (path == "/" && get) return text(200, "norvanta-service\n");
  return text(404, "Bulunamadı: bu adreste bir hizmet yok.");
}

apiReply api::registerInstallation(const apiRequest& req) {
  apiReply refusal;
  auto obj = body(req, refusal);
  if (!obj) return refusal;
  std::string id, hostname, osInfo;
  if (!field(*obj, "installation_id", id, refusal) || !field(*obj, "hostname", hostname, refusal) ||
      !field(*obj, "os_info", osInfo, refusal)) {
    return refusal;
  }
  // The store returns the ID it kept, which may differ from the one sent. A different ID is logged
  // as a new installation, and the reply always carries the kept ID.
  auto kept = store_.registerInstallation(id, hostname, osInfo);
  if (!kept) return serverError("register", kept.error());
  if (*kept != id) logLine("api: new installation " + shortID(*kept) + " from " + req.peer);
  return object(Json{{"installation_id", *kept}});
}

apiReply api::deviceHost(const apiRequest& req) {
  apiReply refusal;
  auto obj = body(req, refusal);
  if (!obj) return refusal;
  std::string id, displayName;
  if (!field(*obj, "installation_id", id, refusal) ||
      !field(*obj, "display_name", displayName, refusal)) {
    return refusal;
  }
  // An empty installation_id counts as unknown without asking the store.
  auto known = id.empty() ? nv::Result<bool>(false) : store_.installationKnown(id);
  if (!known) return serverError("device/host", known.error());
  if (!*known) return unknownInstallation();

  // The plain password leaves the server only in this reply; the store is given its hash.
  auto password = newSessionPassword();
  if (!password) return serverError("device/host", password.error());
  auto hash = hashPassword(*password, cfg_.passwordIterations);
  if (!hash) return serverError("device/host", hash.error());
  auto issued = store_.putHost(id, displayName, *hash);
  if (!issued) return serverError("device/host", issued.error());
  // A Public ID displaced by the new one is retired in the hub and its guess counters are dropped,
  // so they do not carry over.
  if (issued->replaced) {
    hub_.retireHost(*issued->replaced);
    guard_.forgetPublicID(*issued->replaced);
  }
  logLine("api: installation " + shortID(id) + " shares as " + issued->publicID +
          (issued->replaced ? " (replaces " + *issued->replaced + ")" : ""));
  return object(Json{{"public_id", issued->publicID}, {"password", *password}});
}

apiReply api::deviceStop(const apiRequest& req) {
  apiReply refusal;
  auto obj = body(req, refusal);
  if (!obj) return refusal;
  // An empty or unknown ID is answered with 403 below.
  std::string id = nv::json::getString(*obj, "installation_id");
  auto known = id.empty() ? nv::Result<bool>(false) : store_.installationKnown(id);
  if (!known) return serverError("device/stop", known.error());
  if (!*known) return unknownInstallation();
  auto dropped = store_.dropHostOf(id, "host_stopped");
  if (!dropped) return serverError("device/stop", dropped.error());
  // Empty when the installation was not sharing, which still answers ok, so a repeated stop gets
  // the same reply.
  if (*dropped) {
    hub_.retireHost(**dropped);
    guard_.forgetPublicID(**dropped);
    logLine("api: sharing of " + **dropped + " stopped");
  }
  return object(Json{{"ok", true}});
}

apiReply api::sessionConnect(const apiRequest& req) {
  apiReply refusal;
  auto obj = body(req, refusal);
  if (!obj) return refusal;
  std::string id = nv::json::getString(*obj, "installation_id");
  // Non-digits are stripped so that spaced or dashed input matches. More than 32 digits in either
  // value is answered as wrong credentials before any lookup.
  std::string publicID = digitsOf(nv::json::getString(*obj, "public_id"));
  std::string password = digitsOf(nv::json::getString(*obj, "password"));
  if (publicID.size() > 32 || password.size() > 32) return wrongCredentials();

  auto known = id.empty() ? nv::Result<bool>(false) : store_.installationKnown(id);
  if (!known) return serverError("session/connect", known.error());
  if (!*known) return unknownInstallation();

  // The guard is asked before any password check, so a held-back caller costs no hashing. The wait
  // is rounded up to whole seconds: 1500 ms gives 2, and 1 ms gives 1.
  if (auto wait = guard_.blocked(publicID, req.peer)) {
    auto secs = (wait->count() + 999) / 1000;
    auto r = text(429, "Çok fazla hatalı deneme. Lütfen " + std::to_string(secs) +
                           " saniye sonra yeniden deneyin.");
    r.headers.emplace_back("Retry-After", std::to_string(secs));
    logLine("api: connect to " + publicID + " from " + req.peer + " held back (" +
            std::to_string(secs) + " s)");
    return r;
  }

  // A lookup error is a 500; an absent record means the Public ID is not sharing.
  auto host = store_.hostByPublicID(publicID);
  if (!host) return serverError("session/connect", host.error());
  bool match = false;
  if (*host) {
    match = checkPassword(password, (*host)->pass);
  } else {
    // Same work for an unknown ID, so timing does not tell which IDs are sharing.
    (void)checkPassword(password, dummy_);
  }
  if (!match) {
    // For an ID with no host, only the caller's address is counted.
    auto v = guard_.failed(publicID, req.peer, host->has_value());
    logLine("api: wrong Public ID or password for " + publicID + " from " + req.peer);
    if (v.rotate) {
      // Too many guesses: the password on the host's screen stops working, so
      // whoever guessed has to start over against a new one.
      auto fresh = newSessionPassword();
      // If making or hashing the new password fails, the old one stays in place. The new plain
      // password is given to no one; only its hash is stored.
      auto hash = fresh ? hashPassword(*fresh, cfg_.passwordIterations)
                        : nv::Result<passwordHash>(fresh.error());
      if (hash) {
        if (auto st = store_.setPassword(publicID, *hash); !st) logLine(st.error().text);
        logLine("api: password of " + publicID + " replaced after repeated wrong guesses");
      }
    }
    return wrongCredentials();
  }
  // Allows one viewer per host: correct credentials still get 409 here, and the guard is not told
  // of a success.
  if (hub_.viewerAttached(publicID)) {
    return text(409, "Uzak bilgisayarda şu anda başka bir destek oturumu açık.");
  }
  // The hash just verified is passed along so that the store can refuse when the password was
  // rotated or sharing stopped after the check; the store then returns an empty ID.
  auto sid = store_.createSession(publicID, (*host)->pass.hash, id);
  if (!sid) return serverError("session/connect", sid.error());
  if (sid->empty()) return wrongCredentials();  // password replaced or sharing stopped meanwhile
  guard_.succeeded(publicID);
  logLine("api: session " + shortID(*sid) + " opened to " + publicID + " by installation " +
          shortID(id));
  // The reply reuses the host record that was read before the password check.
  const auto& h = **host;
  return object(Json{{"session_id", *sid},
                     {"host_public_id", h.publicID},
                     {"host_display_name", h.displayName},
                     {"host_hostname", h.hostname},
                     {"host_os_info", h.osInfo}});
}

apiReply api::sessionHeartbeat(const apiRequest& req) {
  apiReply refusal;
  auto obj = body(req, refusal);
  if (!obj) return refusal;
  std::string sid = nv::json::getString(*obj, "session_id");
  std::string id = nv::json::getString(*obj, "installation_id");
  // Empty or over-long session IDs get the same 404 as unknown ones, before any store lookup.
  if (sid.empty() || sid.size() > kMaxField) return noSession();
  auto rec = store_.session(sid);
  if (!rec) return serverError("session/heartbeat", rec.error());
  // A session owned by another installation also gets 404, so callers cannot tell whether a
  // session ID exists.
  if (!*rec || !sameSecret((*rec)->viewerInstallationID, id)) return noSession();
  // A nonzero endedAt means the session has ended: its heartbeat gets 410 and the session is not
  // touched.
  if ((*rec)->endedAt != 0) return text(410, "Oturum sona erdi.");
  if (auto st = store_.touchSession(sid); !st) return serverError("session/heartbeat", st.error());
  return object(Json{{"ok", true}});
}

apiReply api::sessionEnd(const apiRequest& req) {
  apiReply refusal;
  auto obj = body(req, refusal);
  if (!obj) return refusal;
  std::string sid = nv::json::getString(*obj, "session_id");
  std::string id = nv::json::getString(*obj, "installation_id");
  if (sid.empty() || sid.size() > kMaxField) return noSession();
  auto rec = store_.session(sid);
  if (!rec) return serverError("session/end", rec.error());
  if (!*rec || !sameSecret((*rec)->viewerInstallationID, id)) return noSession();
  // The stored reason is reduced to a snake_case word or "other". ended is true only when this
  // call closed the session, and only then is the hub told.
  auto ended = store_.endSession(sid, cleanReason(nv::json::getString(*obj, "reason")));
  if (!ended) return serverError("session/end", ended.error());
  if (*ended) {
    hub_.endSession(sid);
    logLine("api: session " + shortID(sid) + " ended by its viewer");
  } else {
    // Usually the relay saw the viewer go first.
    logLine("api: session " + shortID(sid) + " already over when its viewer reported the end");
  }
  return object(Json{{"ok", true}});
}

apiReply api::clientVersion(const apiRequest& req) {
  // The manifest is reloaded on every request. A missing path gives 404, and a load failure is
  // logged and answered with 503.
  if (cfg_.manifestPath.empty()) {
    return text(404, "Sürüm bilgisi yok: bu sunucuda yayın tanımlanmamış.");
  }
  auto m = loadManifest(cfg_.manifestPath);
  if (!m) {
    logLine("api: " + m.error().text);
    return text(503, "Sürüm bilgisi şu anda okunamıyor.");
  }
  // The request's Host header builds the absolute download URL only when plainHostHeader accepts
  // it; otherwise cfg_.ownHost is used. The scheme follows cfg_.tls.
  std::string host = plainHostHeader(req.hostHeader) ? req.hostHeader : cfg_.ownHost;
  return object(
      Json{{"version", m->version},
           {"download_url", absoluteURL(m->downloadURL, cfg_.tls ? "https" : "http", host)},
           {"sha256", m->sha256}});
}

apiReply api::download(const std::string& name) {
  // Both a configured filesDir and a name accepted by plainFileName are required, otherwise 404.
  // The reply only names the file in filePath and leaves the body empty.
  if (cfg_.filesDir.empty() || !plainFileName(name)) {
    return text(404, "Bulunamadı: böyle bir dosya yok.");
  }
  apiReply r;
  r.contentType = "application/octet-stream";
  r.filePath = cfg_.filesDir + "/" + name;
  return r;
}

void api::sweep() {
  // Sessions older than the configured seconds with no viewer are ended and their IDs logged. On a
  // store error the sweep logs and waits for the next call.
  auto ids = store_.expireUnjoined(cfg_.unjoinedSessionSeconds);
  if (!ids) {
    logLine("sweep: " + ids.error().text);
    return;
  }
  for (const auto& id : *ids) logLine("api: session " + shortID(id) + " expired unused");
}

}  // namespace nvsvc
