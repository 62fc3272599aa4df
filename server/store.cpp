/*
 * Keeps installations, registered hosts and relay sessions in one SQLite connection opened with
 * SQLITE_OPEN_NOMUTEX, so each table-touching method takes mu_ to keep threads off it at the same
 * time. open prepares the connection and runs migrate, which ends leftover sessions and removes
 * all hosts, so registrations last for one run of the service. Multi-step changes run in BEGIN
 * IMMEDIATE transactions rolled back on any failing step. New identifiers are retried on
 * collision, detected through INSERT OR IGNORE and sqlite3_changes.
 */
#include "store.h"

#include <sqlite3.h>

#include <chrono>

namespace nvsvc {

namespace {

// One prepared statement, finalized when it goes out of scope.
class stmt {
 public:
  stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves s_ null; the binders then do nothing and step returns SQLITE_ERROR,
    // so the failure surfaces at step or run, where error() reports the connection's last message.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  stmt& text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string need only live for this
    // call.
    if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& blob(int i, std::string_view v) {
    if (s_) sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  stmt& integer(int i, int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  std::string col(int i) const {
    // Reads any column as raw bytes through the blob accessor, serving text and blob columns
    // alike; NULL gives an empty string.
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t colInt(int i) const { return sqlite3_column_int64(s_, i); }
  nv::Error error() const {
    return nv::makeError(std::string("veritabanı: ") + sqlite3_errmsg(db_));
  }
  // Runs a statement that returns no rows.
  nv::Status run() {
    int rc = step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return error();
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Kept in SQLite's user_version; migrate refuses a database whose version is higher.
constexpr int kSchemaVersion = 1;

// The partial index holds only sessions whose ended_at is NULL, the rows the per-host updates
// below look for.
const char* kSchemaV1 = R"sql(
CREATE TABLE installations (
  id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL,
  os_info TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE hosts (
  public_id TEXT PRIMARY KEY,
  installation_id TEXT NOT NULL UNIQUE REFERENCES installations(id),
  display_name TEXT NOT NULL,
  hostname TEXT NOT NULL,
  os_info TEXT NOT NULL,
  pass_salt BLOB NOT NULL,
  pass_hash BLOB NOT NULL,
  pass_iterations INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  host_public_id TEXT NOT NULL,
  host_installation_id TEXT NOT NULL,
  viewer_installation_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_heartbeat INTEGER,
  joined_at INTEGER,
  ended_at INTEGER,
  end_reason TEXT
);
CREATE INDEX sessions_live_by_host ON sessions(host_public_id) WHERE ended_at IS NULL;
)sql";

}  // namespace

int64_t store::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

store::store(sqlite3* db) : db_(db) {}
store::~store() { sqlite3_close_v2(db_); }

nv::Result<std::unique_ptr<store>> store::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle carrying the message; it is closed either way,
    // and sqlite3_close_v2 accepts null.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nv::makeError("veritabanı açılamadı (" + path + "): " + msg);
  }
  // Owned from here on, so every early return below closes the connection through the destructor.
  std::unique_ptr<store> s(new store(db));
  sqlite3_busy_timeout(db, 5000);
  if (auto st = s->exec("PRAGMA foreign_keys = ON"); !st) return st.error();
  // WAL and its synchronous level apply to files only; an in-memory database skips them.
  if (path != ":memory:") {
    if (auto st = s->exec("PRAGMA journal_mode = WAL"); !st) return st.error();
    if (auto st = s->exec("PRAGMA synchronous = NORMAL"); !st) return st.error();
  }
  if (auto st = s->migrate(); !st) return st.error();
  return s;
}

nv::Status store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "bilinmeyen hata";
    sqlite3_free(err);
    return nv::makeError("veritabanı: " + msg);
  }
  return {};
}

// Runs on every open. Version 0, a new file, gets the schema, version 1 only the cleanup, and a
// higher version fails untouched. The cleanup ends every open session with 'service_restart' and
// deletes all hosts, so hosts must register again after a restart.
nv::Status store::migrate() {
  std::lock_guard lock(mu_);
  stmt v(db_, "PRAGMA user_version");
  if (v.step() != SQLITE_ROW) return v.error();
  int64_t version = v.colInt(0);
  if (version > kSchemaVersion) {
    return nv::makeError("veritabanı bu sürümden daha yeni bir şema kullanıyor (" +
                         std::to_string(version) + ")");
  }
  // IMMEDIATE takes the write lock up front, so schema, version and cleanup commit together or
  // roll back together.
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
  nv::Status st;
  if (version < 1) st = exec(kSchemaV1);
  if (st) st = exec("PRAGMA user_version = 1");
  // Relay connections do not survive a restart: what they carried has ended.
  if (st) {
    stmt end(db_,
             "UPDATE sessions SET ended_at = ?1, end_reason = 'service_restart' "
             "WHERE ended_at IS NULL");
    st = end.integer(1, now()).run();
  }
  if (st) st = exec("DELETE FROM hosts");
  if (!st) {
    (void)exec("ROLLBACK");
    return st;
  }
  return exec("COMMIT");
}

// A known id has its hostname, OS text and last_seen refreshed and is returned unchanged. An empty
// or unknown id gets a fresh one instead; a collision changes no row and another is drawn, up to
// four times.
nv::Result<std::string> store::registerInstallation(std::string_view id, std::string_view hostname,
                                                    std::string_view osInfo) {
  std::lock_guard lock(mu_);
  int64_t t = now();
  if (!id.empty()) {
    stmt up(db_,
            "UPDATE installations SET hostname = ?2, os_info = ?3, last_seen = ?4 WHERE id = ?1");
    if (auto st = up.text(1, id).text(2, hostname).text(3, osInfo).integer(4, t).run(); !st) {
      return st.error();
    }
    if (sqlite3_changes(db_) > 0) return std::string(id);
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto fresh = randomHex128();
    if (!fresh) return fresh.error();
    stmt ins(db_,
             "INSERT OR IGNORE INTO installations (id, hostname, os_info, created_at, last_seen) "
             "VALUES (?1, ?2, ?3, ?4, ?4)");
    if (auto st = ins.text(1, *fresh).text(2, hostname).text(3, osInfo).integer(4, t).run(); !st) {
      return st.error();
    }
    if (sqlite3_changes(db_) > 0) return *fresh;
  }
  return nv::makeError("kurulum kimliği üretilemedi");
}

nv::Result<bool> store::installationKnown(std::string_view id) {
  std::lock_guard lock(mu_);
  stmt q(db_, "SELECT 1 FROM installations WHERE id = ?1");
  int rc = q.text(1, id).step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return q.error();
}

// Caller holds mu_. Ends each open session of the host with the reason; sessions already ended
// keep their first end time and reason.
nv::Status store::endSessionsOfHostLocked(std::string_view publicID, std::string_view reason) {
  stmt q(db_,
         "UPDATE sessions SET ended_at = ?2, end_reason = ?3 "
         "WHERE host_public_id = ?1 AND ended_at IS NULL");
  return q.text(1, publicID).integer(2, now()).text(3, reason).run();
}

// Sessions end before the host row goes, so no open session still points at a Public ID that may
// be issued again.
nv::Status store::dropHostLocked(std::string_view publicID, std::string_view reason) {
  if (auto st = endSessionsOfHostLocked(publicID, reason); !st) return st;
  stmt del(db_, "DELETE FROM hosts WHERE public_id = ?1");
  return del.text(1, publicID).run();
}

// Hostname and OS text are copied from the installation row, and an unknown installation fails
// before any transaction. An existing host of the same installation is dropped in the same
// transaction, its sessions ended as 'host_replaced', and its Public ID returned in replaced.
nv::Result<store::issuedHost> store::putHost(std::string_view installationID,
                                             std::string_view displayName,
                                             const passwordHash& pass) {
  std::lock_guard lock(mu_);
  issuedHost out;
  stmt inst(db_, "SELECT hostname, os_info FROM installations WHERE id = ?1");
  if (inst.text(1, installationID).step() != SQLITE_ROW) {
    return nv::makeError("kurulum bulunamadı");
  }
  std::string hostname = inst.col(0), osInfo = inst.col(1);

  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st.error();
  auto fail = [&](nv::Error e) -> nv::Result<issuedHost> {
    (void)exec("ROLLBACK");
    return e;
  };
  stmt old(db_, "SELECT public_id FROM hosts WHERE installation_id = ?1");
  int rc = old.text(1, installationID).step();
  if (rc == SQLITE_ROW) {
    out.replaced = old.col(0);
    if (auto st = dropHostLocked(*out.replaced, "host_replaced"); !st) return fail(st.error());
  } else if (rc != SQLITE_DONE) {
    return fail(old.error());
  }
  // Up to 16 nine-digit candidates; one already present changes no row. If all collide, the
  // rollback also restores the replaced host.
  for (int attempt = 0; attempt < 16 && out.publicID.empty(); ++attempt) {
    auto pid = newPublicID();
    if (!pid) return fail(pid.error());
    // A retired Public ID may come back only once its sessions are over, which
    // dropHost guarantees; a live one is never handed out twice.
    stmt ins(db_,
             "INSERT OR IGNORE INTO hosts (public_id, installation_id, display_name, hostname, "
             "os_info, pass_salt, pass_hash, pass_iterations, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ins.text(1, *pid).text(2, installationID).text(3, displayName).text(4, hostname);
    ins.text(5, osInfo).blob(6, pass.salt).blob(7, pass.hash).integer(8, pass.iterations);
    if (auto st = ins.integer(9, now()).run(); !st) return fail(st.error());
    if (sqlite3_changes(db_) > 0) out.publicID = *pid;
  }
  if (out.publicID.empty()) return fail(nv::makeError("yeni ID üretilemedi"));
  if (auto st = exec("COMMIT"); !st) return fail(st.error());
  return out;
}

nv::Result<std::optional<std::string>> store::dropHostOf(std::string_view installationID,
                                                         std::string_view reason) {
  std::lock_guard lock(mu_);
  stmt q(db_, "SELECT public_id FROM hosts WHERE installation_id = ?1");
  int rc = q.text(1, installationID).step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return q.error();
  std::string pid = q.col(0);
  if (auto st = dropHostLocked(pid, reason); !st) return st.error();
  return std::optional<std::string>(pid);
}

nv::Status store::dropHost(std::string_view publicID, std::string_view reason) {
  std::lock_guard lock(mu_);
  return dropHostLocked(publicID, reason);
}

nv::Result<std::optional<hostRecord>> store::hostByPublicID(std::string_view publicID) {
  std::lock_guard lock(mu_);
  stmt q(db_,
         "SELECT installation_id, display_name, hostname, os_info, pass_salt, pass_hash, "
         "pass_iterations FROM hosts WHERE public_id = ?1");
  int rc = q.text(1, publicID).step();
  if (rc == SQLITE_DONE) return std::optional<hostRecord>();
  if (rc != SQLITE_ROW) return q.error();
  hostRecord h;
  h.publicID = std::string(publicID);
  h.installationID = q.col(0);
  h.displayName = q.col(1);
  h.hostname = q.col(2);
  h.osInfo = q.col(3);
  h.pass.salt = q.col(4);
  h.pass.hash = q.col(5);
  // The stored count is returned with salt and hash so checkPassword can recompute with it.
  h.pass.iterations = static_cast<int>(q.colInt(6));
  return std::optional<hostRecord>(std::move(h));
}

// Salt, hash and count change together; an unknown Public ID changes nothing and still succeeds.
nv::Status store::setPassword(std::string_view publicID, const passwordHash& pass) {
  std::lock_guard lock(mu_);
  stmt q(db_,
         "UPDATE hosts SET pass_salt = ?2, pass_hash = ?3, pass_iterations = ?4 "
         "WHERE public_id = ?1");
  return q.text(1, publicID)
      .blob(2, pass.salt)
      .blob(3, pass.hash)
      .integer(4, pass.iterations)
      .run();
}

// checkedHash must equal the host's current pass_hash, compared in constant time; if setPassword
// has replaced it, or the host is unknown, the result is an empty id rather than an error.
nv::Result<std::string> store::createSession(std::string_view publicID,
                                             const std::string& checkedHash,
                                             std::string_view viewerInstallationID) {
  std::lock_guard lock(mu_);
  stmt h(db_, "SELECT installation_id, pass_hash FROM hosts WHERE public_id = ?1");
  int rc = h.text(1, publicID).step();
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return h.error();
  if (!sameSecret(h.col(1), checkedHash)) return std::string();
  std::string hostInstallation = h.col(0);

  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st.error();
  auto fail = [&](nv::Error e) -> nv::Result<std::string> {
    (void)exec("ROLLBACK");
    return e;
  };
  // Any earlier never-joined session of this host ends as 'superseded' before the new one is
  // added; joined sessions stay open.
  stmt sup(db_,
           "UPDATE sessions SET ended_at = ?2, end_reason = 'superseded' "
           "WHERE host_public_id = ?1 AND ended_at IS NULL AND joined_at IS NULL");
  if (auto st = sup.text(1, publicID).integer(2, now()).run(); !st) return fail(st.error());
  std::string id;
  for (int attempt = 0; attempt < 4 && id.empty(); ++attempt) {
    auto fresh = randomHex128();
    if (!fresh) return fail(fresh.error());
    stmt ins(db_,
             "INSERT OR IGNORE INTO sessions (id, host_public_id, host_installation_id, "
             "viewer_installation_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    ins.text(1, *fresh).text(2, publicID).text(3, hostInstallation).text(4, viewerInstallationID);
    if (auto st = ins.integer(5, now()).run(); !st) return fail(st.error());
    if (sqlite3_changes(db_) > 0) id = *fresh;
  }
  if (id.empty()) return fail(nv::makeError("oturum kimliği üretilemedi"));
  if (auto st = exec("COMMIT"); !st) return fail(st.error());
  return id;
}

nv::Result<std::optional<sessionRecord>> store::session(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  // IFNULL turns missing values into 0 or '', so joinedAt 0 means not joined, endedAt 0 still
  // open, and an empty endReason none.
  stmt q(db_,
         "SELECT host_public_id, viewer_installation_id, created_at, IFNULL(joined_at, 0), "
         "IFNULL(ended_at, 0), IFNULL(end_reason, '') FROM sessions WHERE id = ?1");
  int rc = q.text(1, sessionID).step();
  if (rc == SQLITE_DONE) return std::optional<sessionRecord>();
  if (rc != SQLITE_ROW) return q.error();
  sessionRecord s;
  s.id = std::string(sessionID);
  s.hostPublicID = q.col(0);
  s.viewerInstallationID = q.col(1);
  s.createdAt = q.colInt(2);
  s.joinedAt = q.colInt(3);
  s.endedAt = q.colInt(4);
  s.endReason = q.col(5);
  return std::optional<sessionRecord>(std::move(s));
}

nv::Status store::markJoined(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  // IFNULL keeps the first join time, so repeated calls do not move it.
  stmt q(db_, "UPDATE sessions SET joined_at = IFNULL(joined_at, ?2) WHERE id = ?1");
  return q.text(1, sessionID).integer(2, now()).run();
}

nv::Status store::touchSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  stmt q(db_, "UPDATE sessions SET last_heartbeat = ?2 WHERE id = ?1");
  return q.text(1, sessionID).integer(2, now()).run();
}

// True only for the call that ended the session; a repeat or an unknown id returns false and
// changes nothing.
nv::Result<bool> store::endSession(std::string_view sessionID, std::string_view reason) {
  std::lock_guard lock(mu_);
  stmt q(db_,
         "UPDATE sessions SET ended_at = ?2, end_reason = ?3 WHERE id = ?1 AND ended_at IS NULL");
  if (auto st = q.text(1, sessionID).integer(2, now()).text(3, reason).run(); !st) {
    return st.error();
  }
  return sqlite3_changes(db_) > 0;
}

// Ends never-joined sessions created at or before now minus maxAgeSeconds and returns their ids.
// Example: now 1000 and maxAgeSeconds 300 give cutoff 700, so a session created at 700 expires and
// one created at 701 stays.
nv::Result<std::vector<std::string>> store::expireUnjoined(int64_t maxAgeSeconds) {
  std::lock_guard lock(mu_);
  int64_t cutoff = now() - maxAgeSeconds;
  std::vector<std::string> ids;
  {
    stmt q(db_,
           "SELECT id FROM sessions WHERE ended_at IS NULL AND joined_at IS NULL AND "
           "created_at <= ?1");
    q.integer(1, cutoff);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) ids.push_back(q.col(0));
    if (rc != SQLITE_DONE) return q.error();
  }
  // The select is finalized by its braces first. Both statements share the cutoff under mu_, so no
  // other method of this store changes sessions between them, and the returned ids match the rows
  // ended.
  stmt up(db_,
          "UPDATE sessions SET ended_at = ?2, end_reason = 'expired' "
          "WHERE ended_at IS NULL AND joined_at IS NULL AND created_at <= ?1");
  if (auto st = up.integer(1, cutoff).integer(2, now()).run(); !st) return st.error();
  return ids;
}

}  // namespace nvsvc
