/*
 * Serves the HTTP API and the WebSocket relay on one port with Boost.Beast. A listener accepts
 * each socket on its own strand and starts an httpSession, which reads requests, runs the API on a
 * separate thread pool and writes the replies or files. A request that upgrades on /ws moves its
 * stream into a wsSession; its first message makes it a host or a viewer, it registers with the
 * hub and it forwards messages to its paired partner. A wsSession's state is touched only by
 * handlers on its strand, since other connections reach it through relayPeer methods that post
 * there; queuedBytes is the exception and reads an atomic. serve sets up TLS, the acceptor, signal
 * handling and a periodic sweep, then runs the io_context until stopped.
 */
#include "net.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "api.h"
#include "hub.h"
#include "log.h"
#include "relay_rules.h"
#include "wire.h"

namespace nvsvc {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using plainStream = beast::tcp_stream;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// A body over 64 KiB or headers over 8 KiB make onRead answer 413 or 431.
constexpr size_t kMaxRequestBody = 64 * 1024;
constexpr size_t kMaxRequestHeader = 8 * 1024;
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// What every connection needs from the running service.
struct context {
  // These are references to objects owned by serve and main. One shared context serves every
  // connection, and tls is null for plain HTTP.
  const netConfig& cfg;
  api& service;
  hub& relays;
  asio::thread_pool& pool;
  ssl::context* tls = nullptr;
};

// The caller's address as the guess limits count it: IPv6 callers by their
// /64 network, since one machine commonly holds a whole /64.
std::string peerKey(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

// These codes mean the other side went away or a deadline passed; they close the connection
// without a log line.
bool benign(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout ||
         ec == ssl::error::stream_truncated;
}

// For example, "/ws?x=1" gives "/ws".
std::string pathOf(beast::string_view target) {
  auto q = target.find('?');
  return std::string(q == beast::string_view::npos ? target : target.substr(0, q));
}

// ---------------------------------------------------------------------------
// Relay connection: one WebSocket, host or viewer once its first message is read.

template <class Stream>
class wsSession : public relayPeer, public std::enable_shared_from_this<wsSession<Stream>> {
 public:
  // Both timers use the stream's executor, which is the strand the listener created for this
  // socket.
  wsSession(Stream&& s, std::shared_ptr<context> ctx, std::string peer)
      : ws_(std::move(s)),
        ctx_(std::move(ctx)),
        peer_(std::move(peer)),
        firstTimer_(ws_.get_executor()),
        gateTimer_(ws_.get_executor()) {}

  // The read limit starts at kMaxText until the first message fixes the role; first() then raises
  // it. The control callback sees pongs for the frame gate.
  void accept(http::request<http::string_body> req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = ctx_->cfg.wsIdle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "norvanta-service"); }));
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(65536);
    ws_.read_message_max(relay::kMaxText);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      onControl(kind, payload);
    });
    ws_.async_accept(req, beast::bind_front_handler(&wsSession::onAccept, self()));
  }

  // relayPeer: every call hops onto this connection's strand.
  void paired(std::shared_ptr<relayPeer> partner) override {
    // The partner is held weakly, so two paired sessions do not keep each other alive.
    run([s = self(), w = std::weak_ptr<relayPeer>(partner)] {
      s->partner_ = w;
      // pairedOnce_ only selects which text droppedUnpaired sends.
      s->pairedOnce_ = true;
      s->enqueueText(nv::wire::sessionReady());
    });
  }
  void partnerLeft() override {
    run([s = self()] {
      s->partner_.reset();
      s->enqueueText(nv::wire::peerLeft());
      // A viewer's session is over with its host; a host waits for the next viewer.
      if (s->role_ == relay::role::viewer) s->closeAfterFlush();
    });
  }
  void deliver(outMessage m) override {
    run([s = self(), m = std::move(m)]() mutable { s->enqueue(std::move(m)); });
  }
  void refuse(std::string text) override {
    run([s = self(), text = std::move(text)] { s->refuseNow(text); });
  }
  void shutdown() override {
    run([s = self()] { s->closeNow(); });
  }
  // A relaxed read from another strand. It is a snapshot used only to decide whether to pause
  // reading.
  size_t queuedBytes() const override { return queued_.load(std::memory_order_relaxed); }
  void whenDrained(std::function<void()> resume) override {
    run([s = self(), resume = std::move(resume)]() mutable {
      // A closed peer resumes the caller at once and never stores it. Otherwise notifyDrained or
      // closeNow calls it later, so a paused reader is never left waiting forever.
      if (s->closed_ || s->queued_.load() <= s->ctx_->cfg.queueLow) {
        resume();
      } else {
        s->drainWaiters_.push_back(std::move(resume));
      }
    });
  }
  std::string label() const override { return peer_; }

 private:
  std::shared_ptr<wsSession> self() { return this->shared_from_this(); }

  // Posting even from inside the strand keeps calls in order and never runs this peer's code
  // inside the caller's handler.
  template <class F>
  void run(F&& f) {
    asio::post(ws_.get_executor(), std::forward<F>(f));
  }

  // If the deadline passes with no role chosen, the connection closes. Both cancellation and an
  // earlier close end the wait early.
  void onAccept(beast::error_code ec) {
    if (ec) {
      if (!benign(ec)) logLine("relay: handshake with " + peer_ + " failed: " + ec.message());
      return closeNow();
    }
    firstTimer_.expires_after(ctx_->cfg.firstMessage);
    firstTimer_.async_wait([s = self()](beast::error_code e) {
      if (e || s->role_ != relay::role::none || s->closed_) return;
      logLine("relay: " + s->peer_ + " sent no first message in time");
      s->closeNow();
    });
    doRead();
  }

  void doRead() {
    if (closed_) return;
    ws_.async_read(rd_, beast::bind_front_handler(&wsSession::onRead, self()));
  }

  // An oversized message gets its own log line; other benign errors close silently.
  void onRead(beast::error_code ec, size_t) {
    if (ec) {
      if (!benign(ec) && ec != websocket::error::message_too_big) {
        logLine("relay: " + describe() + " read failed: " + ec.message());
      } else if (ec == websocket::error::message_too_big) {
        logLine("relay: " + describe() + " sent a message above the limit; closed");
      }
      return closeNow();
    }
    bool binary = ws_.got_binary();
    // The message is copied into shared storage so that outgoing messages to the partner own their
    // bytes, and rd_ can be reused at once.
    auto data = std::make_shared<std::string>(beast::buffers_to_string(rd_.data()));
    rd_.consume(rd_.size());
    // One large message must not pin its buffer for the connection's lifetime.
    if (rd_.capacity() > (1u << 20)) rd_.shrink_to_fit();
    if (role_ == relay::role::none) return first(binary, *data);

    std::string_view bytes(*data);
    // Null while unpaired or after the partner has gone. Host messages are then dropped silently.
    auto partner = partner_.lock();
    if (role_ == relay::role::host) {
      auto act = relay::fromHost(binary, bytes);
      // A passFrame message is forwarded without its first byte, as a binary frame that a newer
      // frame may replace.
      if (partner && act == relay::action::passFrame) {
        partner->deliver(outMessage{data, bytes.substr(1), true, true});
      } else if (partner && act == relay::action::pass) {
        partner->deliver(outMessage{data, bytes, binary, false});
      }
    } else {
      auto act = relay::fromViewer(binary, bytes);
      if (act == relay::action::pass) {
        if (partner) {
          partner->deliver(outMessage{data, bytes, binary, false});
        } else {
          droppedUnpaired(binary, bytes);
        }
      } else if (act == relay::action::consume) {
        auto ev = relay::metaEvent(bytes);
        // Only event names of up to 64 characters are logged.
        if (ev.size() <= 64) logLine("relay: viewer " + peer_ + " meta event \"" + ev + "\"");
      }
    }
    // Back-pressure: a partner that writes slower than we read makes us stop reading.
    if (partner && partner->queuedBytes() > ctx_->cfg.queueHigh) {
      // Reading stops until the partner drains. resume runs on the partner's strand, so it posts
      // doRead back onto this session's strand.
      partner->whenDrained([s = self()] { s->run([s] { s->doRead(); }); });
      return;
    }
    doRead();
  }

  // registered_ is set only after the hub accepts, so closeNow calls left() only for registered
  // peers.
  void first(bool binary, const std::string& bytes) {
    firstTimer_.cancel();
    auto f = relay::readFirst(binary, bytes);
    if (f.kind == relay::role::host) {
      role_ = relay::role::host;
      // The host's read limit is raised to frame size, and the viewer's to chunk size below.
      ws_.read_message_max(relay::kMaxFrame);
      if (auto st = ctx_->relays.hostWait(self(), f.publicID); !st) {
        logLine("relay: refused host " + peer_ + ": " + st.error().text);
        role_ = relay::role::none;
        return closeNow();
      }
      registered_ = true;
      return doRead();
    }
    if (f.kind == relay::role::viewer) {
      role_ = relay::role::viewer;
      ws_.read_message_max(relay::kMaxChunk);
      // The send-buffer size is optional, and a failure to set it is ignored.
      if (ctx_->cfg.viewerSendBuffer > 0) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().set_option(
            asio::socket_base::send_buffer_size(ctx_->cfg.viewerSendBuffer), ec);
      }
      if (auto st = ctx_->relays.viewerJoin(self(), f.sessionID, f.installationID); !st) {
        logLine("relay: refused viewer " + peer_ + ": " + st.error().text);
        // A refused viewer receives the hub's error text before closing; a refused host is closed
        // without a message.
        return refuseNow(st.error().text);
      }
      registered_ = true;
      return doRead();
    }
    logLine("relay: " + peer_ + " began with neither host_wait nor viewer_join; closed");
    closeNow();
  }

  // Before its host has come a viewer has nobody to send to; file data that
  // would silently vanish is reported once.
  void droppedUnpaired(bool binary, std::string_view bytes) {
    // Warns at most once per connection. Binary data and file_start/file_end texts count as file
    // data; other text is dropped without notice.
    if (warnedUnpaired_) return;
    auto type = binary ? std::optional<std::string>() : nv::wire::messageType(bytes);
    bool file = binary || (type && (*type == nv::wire::kFileStart || *type == nv::wire::kFileEnd));
    if (!file) return;
    warnedUnpaired_ = true;
    enqueueText(nv::wire::errorMessage(pairedOnce_
                                           ? "Uzak bilgisayar ayrıldı; veri iletilmedi."
                                           : "Uzak bilgisayar henüz bağlanmadı; veri iletilmedi."));
  }

  std::string describe() const {
    const char* r = role_ == relay::role::host     ? "host "
                    : role_ == relay::role::viewer ? "viewer "
                                                   : "";
    return r + peer_;
  }

  // --- writing: one message at a time, frames newest-wins behind a pong gate.

  void enqueueText(std::string text) {
    auto owned = std::make_shared<std::string>(std::move(text));
    enqueue(outMessage{owned, std::string_view(*owned), false, false});
  }

  // Nothing is queued once closing has begun. Frames do not count in queued_, so back-pressure
  // measures only text and chunks. Since each frame removes the earlier one, at most one frame
  // ever waits. For example, [A, frame1, B] plus frame2 becomes [A, B, frame2].
  void enqueue(outMessage m) {
    if (closed_ || closing_) return;
    if (m.frame) {
      // A frame not yet started is stale once a newer one is here.
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        if (it->frame) {
          q_.erase(it);
          break;
        }
      }
    } else {
      queued_ += m.size();
    }
    q_.push_back(std::move(m));
    pump();
  }

  // Only one write is in flight at a time. A due ping goes before anything queued. A gated frame
  // at the head holds everything behind it until its pong arrives or the timer fires. An empty
  // queue with closeWhenFlushed_ set starts the close.
  void pump() {
    if (writing_ || closed_ || closing_) return;
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      ws_.async_ping(websocket::ping_data(pingPayload_.c_str()),
                     beast::bind_front_handler(&wsSession::onPingSent, self()));
      return;
    }
    if (!q_.empty()) {
      // The last frame has not reached the viewer yet: hold this one. Text
      // behind it waits too (order is kept); a newer frame replaces it and
      // goes behind that text, which then leaves at once.
      if (q_.front().frame && gate_) return;
      cur_ = std::move(q_.front());
      q_.pop_front();
      writing_ = true;
      ws_.binary(cur_->binary);
      ws_.async_write(asio::buffer(cur_->bytes.data(), cur_->bytes.size()),
                      beast::bind_front_handler(&wsSession::onWrite, self()));
      return;
    }
    if (closeWhenFlushed_) startClose();
  }

  void onWrite(beast::error_code ec, size_t) {
    writing_ = false;
    if (ec) {
      if (!benign(ec)) logLine("relay: " + describe() + " write failed: " + ec.message());
      return closeNow();
    }
    bool wasFrame = cur_ && cur_->frame;
    // Only non-frames are subtracted, matching what enqueue added.
    if (cur_ && !wasFrame) queued_ -= cur_->size();
    cur_.reset();
    if (wasFrame && ctx_->cfg.frameConfirm.count() > 0) {
      // The next frame goes once the viewer has read this one (its pong comes
      // back only when it reads on), so a slow viewer always gets the newest.
      gate_ = true;
      pingDue_ = true;
      // Each frame gets its own payload, such as "nvf3". A late timer for frame 2 carries seq 2,
      // which no longer matches, so it cannot open frame 3's gate.
      pingPayload_ = "nvf" + std::to_string(++pingSeq_);
      gateTimer_.expires_after(ctx_->cfg.frameConfirm);
      gateTimer_.async_wait([s = self(), seq = pingSeq_](beast::error_code e) {
        if (e || seq != s->pingSeq_ || !s->gate_) return;
        s->gate_ = false;  // no pong in time (a client that does not read on): go on
        s->pump();
      });
    }
    // Readers paused by back-pressure may be resumed after every completed write.
    notifyDrained();
    pump();
  }

  void onPingSent(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      if (!benign(ec)) logLine("relay: " + describe() + " ping failed: " + ec.message());
      return closeNow();
    }
    pump();
  }

  // Only a pong echoing the current payload opens the gate. Pongs with any other payload are
  // ignored.
  void onControl(websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong || !gate_) return;
    if (std::string_view(payload.data(), payload.size()) != pingPayload_) return;
    gate_ = false;
    gateTimer_.cancel();
    pump();
  }

  void notifyDrained() {
    if (queued_.load() > ctx_->cfg.queueLow || drainWaiters_.empty()) return;
    // Waiters are moved out first, so a callback that adds a new waiter does not change the vector
    // being iterated.
    auto waiters = std::move(drainWaiters_);
    drainWaiters_.clear();
    for (auto& w : waiters) w();
  }

  // Only a viewer gets the text; any other role is closed at once.
  void refuseNow(const std::string& text) {
    if (role_ == relay::role::viewer) {
      enqueueText(nv::wire::errorMessage(text));
      closeAfterFlush();
    } else {
      closeNow();
    }
  }

  // pump starts the close once the queue is empty and no write is in flight.
  void closeAfterFlush() {
    closeWhenFlushed_ = true;
    pump();
  }

  // The 5-second timer reuses firstTimer_ and forces closeNow if the close handshake stalls.
  // Whichever path finishes first wins, and closeNow ignores the later call.
  void startClose() {
    if (closing_ || closed_) return;
    closing_ = true;
    // Whatever the client does, the connection is gone shortly.
    gateTimer_.cancel();
    firstTimer_.expires_after(std::chrono::seconds(5));
    firstTimer_.async_wait([s = self()](beast::error_code e) {
      if (!e) s->closeNow();
    });
    ws_.async_close(websocket::close_code::normal,
                    [s = self()](beast::error_code) { s->closeNow(); });
  }

  // closed_ makes this idempotent. Clearing the queue and zeroing queued_ releases any reader
  // paused on this peer. registered_ ensures the hub's left() is called at most once.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    firstTimer_.cancel();
    gateTimer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    q_.clear();
    queued_ = 0;
    auto waiters = std::move(drainWaiters_);
    drainWaiters_.clear();
    for (auto& w : waiters) w();
    partner_.reset();
    if (registered_) {
      registered_ = false;
      ctx_->relays.left(this);
    }
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<context> ctx_;
  std::string peer_;
  beast::flat_buffer rd_;
  relay::role role_ = relay::role::none;
  bool registered_ = false;
  bool pairedOnce_ = false;
  bool warnedUnpaired_ = false;
  std::weak_ptr<relayPeer> partner_;

  std::deque<outMessage> q_;
  std::optional<outMessage> cur_;
  std::atomic<size_t> queued_{0};
  std::vector<std::function<void()>> drainWaiters_;
  bool writing_ = false;
  bool closeWhenFlushed_ = false;
  bool closing_ = false;
  bool closed_ = false;

  // gate_, pingDue_, pingSeq_ and pingPayload_ together hold back the next frame until the
  // previous one is confirmed.
  bool gate_ = false;
  bool pingDue_ = false;
  uint64_t pingSeq_ = 0;
  std::string pingPayload_;

  // firstTimer_ serves both the first-message deadline and the close deadline.
  asio::steady_timer firstTimer_;
  asio::steady_timer gateTimer_;
};

// ---------------------------------------------------------------------------
// HTTP connection: API requests and downloads; hands /ws upgrades to the relay.

template <class Stream>
class httpSession : public std::enable_shared_from_this<httpSession<Stream>> {
  static constexpr bool kTLS = std::is_same_v<Stream, tlsStream>;

 public:
  httpSession(Stream&& s, std::shared_ptr<context> ctx, std::string peer)
      : stream_(std::move(s)), ctx_(std::move(ctx)), peer_(std::move(peer)) {}

  // A failed TLS handshake just drops the connection, with no reply and no log line.
  void start() {
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [s = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return;  // scanners and plain-HTTP callers end here
                                s->doRead();
                              });
    } else {
      doRead();
    }
  }

 private:
  // Each request gets a fresh parser with its own limits and a 30-second read deadline.
  void doRead() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(kMaxRequestHeader);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read(stream_, buf_, *parser_,
                     beast::bind_front_handler(&httpSession::onRead, this->shared_from_this()));
  }

  // Errors other than end of stream and the two limits drop the connection silently. The 413 and
  // 431 replies use HTTP/1.1 and close afterwards.
  void onRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) return finish();
    if (ec == http::error::body_limit) {
      return sendText(413, "İstek gövdesi çok büyük.", 11, false);
    }
    if (ec == http::error::header_limit) {
      return sendText(431, "İstek başlıkları çok büyük.", 11, false);
    }
    if (ec) return;
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      // An upgrade on any other path gets a 404 instead of a relay connection.
      if (pathOf(req.target()) != "/ws") {
        return sendText(404, "Bulunamadı: aktarıcı /ws adresindedir.", req.version(), false);
      }
      // The stream's own deadline is turned off because the WebSocket timeouts take over. This
      // httpSession ends once its handlers let go.
      beast::get_lowest_layer(stream_).expires_never();
      std::make_shared<wsSession<Stream>>(std::move(stream_), ctx_, peer_)->accept(std::move(req));
      return;
    }
    apiRequest ar;
    ar.method = std::string(req.method_string());
    ar.target = std::string(req.target());
    ar.body = std::move(req.body());
    ar.peer = peer_;
    ar.hostHeader = std::string(req[http::field::host]);
    bool keep = req.keep_alive();
    unsigned version = req.version();
    bool head = req.method() == http::verb::head;
    // No deadline applies while the API runs, since the work on the pool may take long.
    beast::get_lowest_layer(stream_).expires_never();
    // Password hashing and the store run off the network threads.
    asio::post(ctx_->pool,
               [s = this->shared_from_this(), ar = std::move(ar), keep, version, head]() mutable {
                 // The reply is put in shared storage so the second handler's captures stay cheap
                 // to copy. The write is posted back to this connection's strand.
                 auto reply = std::make_shared<apiReply>(s->ctx_->service.handle(ar));
                 asio::post(s->stream_.get_executor(), [s, reply, keep, version, head] {
                   s->sendReply(*reply, version, keep, head);
                 });
               });
  }

  template <class Body>
  void prepare(http::response<Body>& res, const apiReply& r, bool keep) {
    res.set(http::field::server, "norvanta-service");
    res.set(http::field::content_type, r.contentType);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(keep);
  }

  void sendReply(const apiReply& r, unsigned version, bool keep, bool head) {
    if (!r.filePath.empty()) return sendFile(r, version, keep, head);
    // A HEAD reply carries the length the body would have had, but no body.
    if (head) {
      auto res = std::make_shared<http::response<http::empty_body>>(
          static_cast<http::status>(r.status), version);
      prepare(*res, r, keep);
      res->content_length(r.body.size());
      return write(res);
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), version);
    prepare(*res, r, keep);
    res->body() = r.body;
    res->prepare_payload();
    write(res);
  }

  void sendText(int status, std::string body, unsigned version, bool keep) {
    apiReply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    sendReply(r, version, keep, false);
  }

  // O_NONBLOCK matters only for the open, so that a FIFO without a writer cannot block. It is
  // cleared once fstat shows a regular file. Any failed open or stat answers 404.
  void sendFile(const apiReply& r, unsigned version, bool keep, bool head) {
    // Only a regular file: a FIFO or device placed in the folder must not hang us.
    int fd = ::open(r.filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return sendText(404, "Bulunamadı: böyle bir dosya yok.", version, keep);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A HEAD reply closes the file at once and reports its size.
    if (head) {
      ::close(fd);
      auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
      prepare(*res, r, keep);
      res->content_length(static_cast<uint64_t>(st.st_size));
      return write(res);
    }
    beast::file f;
    f.native_handle(fd);
    beast::error_code ec;
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
    // The body takes ownership of the descriptor, and a failure here answers 500.
    res->body().reset(std::move(f), ec);
    if (ec) return sendText(500, "Sunucu hatası: dosya okunamadı.", version, keep);
    prepare(*res, r, keep);
    res->prepare_payload();
    logLine("http: " + peer_ + " downloads " + r.filePath);
    write(res);
  }

  // The handler captures res so the response lives until the write completes. A reply that does
  // not keep the connection alive ends it; otherwise the next request is read.
  template <class Res>
  void write(std::shared_ptr<Res> res) {
    // Large downloads may take a while; the limit is on idleness, refreshed per write.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::minutes(10));
    bool close = !res->keep_alive();
    http::async_write(stream_, *res,
                      [s = this->shared_from_this(), res, close](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (close) return s->finish();
                        s->doRead();
                      });
  }

  // Over TLS, sends close_notify with a 5-second limit. Plain TCP only shuts down its sending
  // side.
  void finish() {
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([s = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
  std::shared_ptr<context> ctx_;
  std::string peer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ---------------------------------------------------------------------------

class listener : public std::enable_shared_from_this<listener> {
 public:
  listener(asio::io_context& ioc, tcp::acceptor acc, std::shared_ptr<context> ctx)
      : ioc_(ioc), acc_(std::move(acc)), ctx_(std::move(ctx)), retry_(ioc) {}

  void start() { doAccept(); }
  void stop() {
    beast::error_code ec;
    acc_.close(ec);
    retry_.cancel();
  }

 private:
  // Each socket gets a new strand, so one connection's handlers are serialised while connections
  // run in parallel on the io threads.
  void doAccept() {
    acc_.async_accept(asio::make_strand(ioc_),
                      beast::bind_front_handler(&listener::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec, tcp::socket sock) {
    // stop() closes the acceptor, and that ends the accept loop here.
    if (!acc_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      logLine("http: accept failed: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(200));
      retry_.async_wait([s = shared_from_this()](beast::error_code e) {
        if (!e) s->doAccept();
      });
      return;
    }
    beast::error_code ignored;
    // no_delay sends small relay messages without coalescing. If the remote address cannot be
    // read, the peer is recorded as "?".
    sock.set_option(tcp::no_delay(true), ignored);
    auto ep = sock.remote_endpoint(ignored);
    std::string peer = ignored ? std::string("?") : peerKey(ep);
    if (ctx_->tls) {
      std::make_shared<httpSession<tlsStream>>(tlsStream(std::move(sock), *ctx_->tls), ctx_, peer)
          ->start();
    } else {
      std::make_shared<httpSession<plainStream>>(plainStream(std::move(sock)), ctx_, peer)->start();
    }
    doAccept();
  }

  asio::io_context& ioc_;
  tcp::acceptor acc_;
  std::shared_ptr<context> ctx_;
  asio::steady_timer retry_;
};

nv::Result<tcp::endpoint> resolveListen(asio::io_context& ioc, const std::string& listen) {
  std::string host, port;
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find(']');
    // The closing bracket must be followed at once by ':' and at least one more character.
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return nv::makeError("dinleme adresi anlaşılmadı: " + listen + " (örnek: 127.0.0.1:8080)");
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
      return nv::makeError("dinleme adresi anlaşılmadı: " + listen + " (örnek: 127.0.0.1:8080)");
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host.empty()) host = "0.0.0.0";
  beast::error_code ec;
  tcp::resolver res(ioc);
  auto results =
      res.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return nv::makeError("dinleme adresi çözülemedi: " + listen + ": " + ec.message());
  }
  return results.begin()->endpoint();
}

}  // namespace

nv::Status serve(const netConfig& cfg, api& a, hub& h) {
  // Declared first so it outlives every TLS stream the io_context still owns.
  std::optional<ssl::context> tls;
  // Either option turns TLS on, but both are required. SSL and TLS 1.0 and 1.1 are refused.
  if (!cfg.tlsCert.empty() || !cfg.tlsKey.empty()) {
    if (cfg.tlsCert.empty() || cfg.tlsKey.empty()) {
      return nv::makeError("TLS için --tls-cert ve --tls-key birlikte verilmeli");
    }
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls->use_certificate_chain_file(cfg.tlsCert, ec);
    if (ec)
      return nv::makeError("TLS sertifikası yüklenemedi (" + cfg.tlsCert + "): " + ec.message());
    tls->use_private_key_file(cfg.tlsKey, ssl::context::pem, ec);
    if (ec) return nv::makeError("TLS anahtarı yüklenemedi (" + cfg.tlsKey + "): " + ec.message());
  }

  // At least one thread runs the io_context, and the count doubles as its concurrency hint.
  int threads = std::max(1, cfg.ioThreads);
  asio::io_context ioc(threads);
  auto ep = resolveListen(ioc, cfg.listen);
  if (!ep) return ep.error();
  tcp::acceptor acc(ioc);
  beast::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nv::makeError("dinlenemiyor: " + cfg.listen + ": " + ec.message());
  // Used only for the log line, which shows the port actually bound, such as the kernel's choice
  // for port 0.
  auto bound = acc.local_endpoint(ec);

  asio::thread_pool pool(static_cast<size_t>(std::max(1, cfg.apiThreads)));
  // tls points into the optional declared first in this function, or is null without TLS.
  auto ctx = std::make_shared<context>(context{cfg, a, h, pool, tls ? &*tls : nullptr});
  auto lis = std::make_shared<listener>(ioc, std::move(acc), ctx);
  lis->start();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stops accepting, queues a close on every relay connection and stops the io_context, which
  // makes every run() return.
  signals.async_wait([&](beast::error_code e, int sig) {
    if (e) return;
    logLine("stopping (signal " + std::to_string(sig) + ")");
    lis->stop();
    h.shutdownAll();
    ioc.stop();
  });

  asio::steady_timer sweep(ioc);
  // The sweep runs on the API pool and re-arms itself each time. An error, such as cancellation,
  // ends the chain. The reference captures stay valid because run() returns before these locals
  // go.
  std::function<void()> armSweep = [&] {
    sweep.expires_after(cfg.sweepEvery);
    sweep.async_wait([&](beast::error_code e) {
      if (e) return;
      asio::post(pool, [&a] { a.sweep(); });
      armSweep();
    });
  };
  armSweep();

  logLine(std::string("listening on ") + (tls ? "https://" : "http://") +
          (bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                   : bound.address().to_string()) +
          ":" + std::to_string(bound.port()) + " (API /api/v1, relay /ws)");

  {
    // The jthreads join at the end of this block, so every io thread has left run() before
    // pool.join.
    std::vector<std::jthread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
  }
  // Waits for API calls already in progress to finish.
  pool.join();
  // Connections are released while their io_context still exists.
  h.clear();
  // The listener and context are released after the hub, while ioc still exists.
  lis.reset();
  ctx.reset();
  return {};
}

}  // namespace nvsvc
