// wsConn on Boost.Beast. Each connection owns one io_context driven by one
// thread; every socket operation runs there, so Beast's automatic pongs and
// our own frames never interleave. Callers block on small waiters.
#include "ws_conn.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "proxy.h"

namespace nv {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Read ahead while the caller is busy so that pings are answered, but stop
// before a slow reader lets the inbox grow without bound.
constexpr size_t kInboxMaxMessages = 64;
// Example: reading pauses at 64 queued messages or 8 MiB of queued data, whichever comes first.
// read() resumes it once both are back below the limits.
constexpr size_t kInboxMaxBytes = 8u << 20;

// One blocking hand-over from the io thread to a caller.
class Waiter {
 public:
  // Wakes every waiter; an empty err means success.
  void finish(std::string err) {
    std::lock_guard<std::mutex> l(m_);
    err_ = std::move(err);
    done_ = true;
    c_.notify_all();
  }
  // Blocks until finish has run. done_ is never reset, so each Waiter serves one hand-over only.
  std::string wait() {
    std::unique_lock<std::mutex> l(m_);
    c_.wait(l, [&] { return done_; });
    return err_;
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool done_ = false;
  std::string err_;
};

// Decodes %XX escapes in proxy credentials. A % not followed by two hex digits is kept as it is.
// Example: "a%3Ab" gives "a:b", while "50%" stays "50%".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string base64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL, hence
  // the extra byte. The string is then cut to the length it returns. Example: 5 bytes reserve
  // 4*((5+2)/3)+1 = 9 and keep 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Chooses between SNI with host-name checking and IP-address checking in the TLS handshake.
bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// "host:port" as it goes into Host and CONNECT, IPv6 in brackets.
std::string hostPort(const std::string& host, int port, bool omitPort) {
  // Any colon marks IPv6, giving "[::1]:443". omitPort leaves the port out of the Host header when
  // it is the scheme's default.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return omitPort ? h : h + ":" + std::to_string(port);
}

}  // namespace

// Shared by a wsDialCancel and the dial using it, so a cancel from any thread reaches that dial's
// abort through onCancel.
struct wsDialCancel::State {
  std::mutex mu;
  bool cancelled = false;
  // Set while a dial runs; called under mu so the dial cannot end meanwhile.
  std::function<void()> onCancel;
};

wsDialCancel::wsDialCancel() : state_(std::make_shared<State>()) {}
wsDialCancel::~wsDialCancel() = default;

void wsDialCancel::cancel() {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->cancelled = true;
  // onCancel only posts to the io thread, so calling it while holding mu cannot wait on the dial.
  if (state_->onCancel) state_->onCancel();
}

bool wsDialCancel::cancelled() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->cancelled;
}

// Holds everything for one connection. The io thread is created last and runs ioc until the
// destructor drops the work guard.
struct wsConn::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while nothing is pending, for example between the dial and the
  // first read, or while reading is paused.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<ssl::context> tlsCtx;  // outlives the stream that uses it
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<TlsWS> tls;
  net::steady_timer writeTimer{ioc};
  beast::flat_buffer readBuf;

  // io thread only
  bool sockClosed = false;
  bool writing = false;
  bool writeTimedOut = false;
  uint64_t writeGen = 0;

  // shared with readers and close(), under mu
  std::mutex mu;
  std::condition_variable cv;
  std::deque<wsMessage> inbox;
  size_t inboxBytes = 0;
  bool readPaused = false;
  bool closed = false;
  std::optional<std::string> readErr;

  // writers, one at a time
  std::mutex writeMu;
  std::optional<std::string> writeBroken;

  std::thread io;  // last: started once everything above exists

  Impl() {
    // Starting the thread in the body means every member is already built when run() begins.
    io = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // The socket is closed on the io thread, so pending reads and writes complete with errors.
    // Dropping the work guard then lets run() return once they finish, and the join waits for
    // that.
    net::post(ioc, [this] { closeSocket(); });
    work.reset();
    if (io.joinable()) io.join();
  }

  template <class F>
  void withWS(F&& f) {
    // Exactly one of plain and tls is set by dial; with neither, the call does nothing.
    if (plain)
      f(*plain);
    else if (tls)
      f(*tls);
  }

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls);
  }

  // io thread: ends every pending operation on the socket.
  void closeSocket() {
    writeTimer.cancel();
    // sockClosed makes repeated calls harmless, while the timer is still cancelled on each call.
    if (sockClosed || (!plain && !tls)) return;
    sockClosed = true;
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  void startRead() {
    if (sockClosed) return;
    withWS([this](auto& ws) {
      ws.async_read(readBuf, [this](error_code ec, size_t) { onRead(ec); });
    });
  }

  void onRead(error_code ec) {
    // A read error is recorded once and reading is not restarted. read() still hands out queued
    // messages before it reports the error.
    if (ec) {
      std::lock_guard<std::mutex> l(mu);
      if (!readErr) readErr = "ws read: " + ec.message();
      cv.notify_all();
      return;
    }
    wsMessage m;
    withWS([&](auto& ws) { m.binary = ws.got_binary(); });
    m.data = beast::buffers_to_string(readBuf.data());
    readBuf.consume(readBuf.size());
    // Keeps one large frame from pinning more than 1 MiB of buffer for the rest of the session.
    if (readBuf.capacity() > (1u << 20)) readBuf.shrink_to_fit();
    bool more;
    {
      std::lock_guard<std::mutex> l(mu);
      inboxBytes += m.data.size();
      inbox.push_back(std::move(m));
      // Example: with 63 messages queued, the 64th makes more false and pauses reading until
      // read() takes one off.
      more = inbox.size() < kInboxMaxMessages && inboxBytes < kInboxMaxBytes;
      readPaused = !more;
      cv.notify_all();
    }
    if (more) startRead();
  }

  Result<wsMessage> read() {
    std::unique_lock<std::mutex> l(mu);
    // A closed connection returns the closed error even when messages are still queued.
    cv.wait(l, [&] { return closed || !inbox.empty() || readErr.has_value(); });
    if (closed) return makeError("ws read: connection closed");
    if (!inbox.empty()) {
      wsMessage m = std::move(inbox.front());
      inbox.pop_front();
      inboxBytes -= m.data.size();
      // The restart is posted because Beast operations must run on the io thread. Clearing
      // readPaused under mu means only one restart is posted per pause.
      if (readPaused && inbox.size() < kInboxMaxMessages && inboxBytes < kInboxMaxBytes) {
        readPaused = false;
        net::post(ioc, [this] { startRead(); });
      }
      return m;
    }
    return makeError(*readErr);
  }

  // io thread.
  void startWrite(bool binary, std::string_view data,
                  std::optional<std::chrono::milliseconds> deadline, Waiter& w) {
    if (sockClosed) {
      w.finish("ws write: connection closed");
      return;
    }
    // writeGen tags this write, so a timer left from an earlier write that fires late does
    // nothing.
    uint64_t gen = ++writeGen;
    writing = true;
    writeTimedOut = false;
    if (deadline) {
      writeTimer.expires_after(*deadline);
      writeTimer.async_wait([this, gen](error_code ec) {
        if (ec || !writing || gen != writeGen) return;
        writeTimedOut = true;
        // Closing the socket makes the pending async_write fail; its handler then reports the
        // deadline instead of the socket error.
        closeSocket();
      });
    }
    withWS([&](auto& ws) {
      ws.binary(binary);
      // data and w belong to write()'s stack frame. They stay alive because write() waits on w
      // until this handler calls finish.
      ws.async_write(net::buffer(data.data(), data.size()), [this, &w](error_code ec, size_t) {
        writing = false;
        writeTimer.cancel();
        if (!ec) {
          w.finish("");
          return;
        }
        std::string err =
            writeTimedOut ? "ws write: deadline exceeded" : "ws write: " + ec.message();
        // A failed write closes the socket, so the read side also ends with an error.
        closeSocket();
        w.finish(std::move(err));
      });
    });
  }

  Status write(bool binary, std::string_view data,
               std::optional<std::chrono::milliseconds> deadline) {
    // writeMu keeps a single write in flight, as Beast allows only one pending async_write per
    // stream.
    std::lock_guard<std::mutex> wl(writeMu);
    if (writeBroken) return makeError(*writeBroken);
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return makeError("ws write: connection closed");
    }
    Waiter w;
    net::post(ioc, [&] { startWrite(binary, data, deadline, w); });
    std::string err = w.wait();
    if (err.empty()) return {};
    // After the first failure, every later write returns the same error without reaching the
    // socket.
    writeBroken = err;
    return makeError(err);
  }

  // Setting closed first wakes readers blocked in read(). The wait then makes sure the socket is
  // shut before close() returns. A second call returns at once.
  void close() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return;
      closed = true;
      cv.notify_all();
    }
    Waiter w;
    net::post(ioc, [&] {
      closeSocket();
      w.finish("");
    });
    w.wait();
  }
};

namespace {

// The dial as one chain of steps on the connection's io thread.
template <class WS>
class Dialer : public std::enable_shared_from_this<Dialer<WS>> {
 public:
  struct Params {
    urlParts url;
    bool viaProxy = false;
    urlParts proxy;
    std::chrono::milliseconds limit;
  };

  Dialer(wsConn::Impl& c, WS& ws, Params p, Waiter& w)
      : c_(c), ws_(ws), p_(std::move(p)), w_(w), resolver_(c.ioc), timer_(c.ioc) {}

  void start() {
    auto self = this->shared_from_this();
    // One timer covers the whole dial: lookup, connect, proxy CONNECT, TLS and upgrade. finish
    // cancels it.
    timer_.expires_after(p_.limit);
    timer_.async_wait([self](error_code ec) {
      if (!ec) self->abort("timed out");
    });
    const urlParts& first = p_.viaProxy ? p_.proxy : p_.url;
    error_code ec;
    // An IP literal skips the resolver and is connected to directly.
    auto addr = net::ip::make_address(first.host, ec);
    if (!ec) {
      connect(std::vector<tcp::endpoint>{tcp::endpoint(addr, static_cast<uint16_t>(first.port))});
      return;
    }
    resolver_.async_resolve(first.host, std::to_string(first.port),
                            [self](error_code ec, tcp::resolver::results_type r) {
                              if (ec) return self->fail(ec, "lookup " + self->firstHost());
                              std::vector<tcp::endpoint> eps;
                              for (const auto& e : r) eps.push_back(e.endpoint());
                              self->connect(std::move(eps));
                            });
  }

  // Any thread's cancel and the time limit end up here (io thread).
  void abort(const std::string& reason) {
    // Once finished, abort does nothing. Otherwise, closing the socket makes the pending step
    // fail, and fail() then reports this reason instead of the socket error.
    if (done_) return;
    abortReason_ = reason;
    resolver_.cancel();
    c_.closeSocket();
  }

 private:
  std::string firstHost() const { return p_.viaProxy ? p_.proxy.host : p_.url.host; }

  void connect(std::vector<tcp::endpoint> eps) {
    // A lookup may complete after the abort ran, so the reason is checked before a connect is
    // started on the closed socket.
    if (!abortReason_.empty()) return finish(abortReason_);
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(eps, [self](error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail(ec, "connect");
      error_code ignored;
      // no_delay sends small messages at once instead of waiting to coalesce them. Failing to set
      // it does not end the dial.
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
      if (self->p_.viaProxy)
        self->tunnel();
      else
        self->afterTunnel();
    });
  }

  void tunnel() {
    auto self = this->shared_from_this();
    // The CONNECT target always carries the port, as in host:443 or [::1]:443.
    std::string target = hostPort(p_.url.host, p_.url.port, false);
    req_ = {http::verb::connect, target, 11};
    req_.set(http::field::host, target);
    if (!p_.proxy.user.empty()) {
      std::string user = p_.proxy.user, pass;
      // The user field is split at its first colon into name and password. Each half is
      // percent-decoded before Basic encoding; with no colon, the password is empty.
      if (auto colon = user.find(':'); colon != std::string::npos) {
        pass = user.substr(colon + 1);
        user.resize(colon);
      }
      req_.set(http::field::proxy_authorization,
               "Basic " + base64(percentDecode(user) + ":" + percentDecode(pass)));
    }
    http::async_write(beast::get_lowest_layer(ws_), req_, [self](error_code ec, size_t) {
      if (ec) return self->fail(ec, "proxy CONNECT");
      // A successful CONNECT reply has no body whatever its headers say.
      self->res_.skip(true);
      http::async_read(
          beast::get_lowest_layer(self->ws_), self->buf_, self->res_,
          [self](error_code ec, size_t) {
            if (ec) return self->fail(ec, "proxy CONNECT");
            const auto& res = self->res_.get();
            // Any status outside 200–299 ends the dial with the proxy's code and reason text.
            if (res.result_int() / 100 != 2) {
              return self->finish("proxy CONNECT: " + std::to_string(res.result_int()) + " " +
                                  std::string(res.reason()));
            }
            // The far end speaks only after us: early bytes mean a broken proxy.
            if (self->buf_.size() != 0)
              return self->finish("proxy CONNECT: unexpected data after reply");
            self->afterTunnel();
          });
    });
  }

  void afterTunnel() {
    if constexpr (std::is_same_v<WS, TlsWS>) {
      tlsHandshake();
    } else {
      upgrade();
    }
  }

  void tlsHandshake() {
    if constexpr (std::is_same_v<WS, TlsWS>) {
      auto self = this->shared_from_this();
      SSL* ssl = ws_.next_layer().native_handle();
      const std::string& host = p_.url.host;
      bool ip = isIPLiteral(host);
      // SNI is sent only for names, since TLS does not allow an IP address there.
      if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // A wildcard must cover a whole left-most label.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int okHost = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (okHost != 1) return finish("tls: cannot check host name " + host);
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().async_handshake(ssl::stream_base::client, [self](error_code ec) {
        if (ec) {
          long vr = SSL_get_verify_result(self->ws_.next_layer().native_handle());
          // A certificate failure is reported with OpenSSL's reason rather than the generic
          // handshake error, unless the dial was aborted.
          if (vr != X509_V_OK && self->abortReason_.empty())
            return self->finish(std::string("tls: certificate verify failed: ") +
                                X509_verify_cert_error_string(vr));
          return self->fail(ec, "tls");
        }
        self->upgrade();
      });
    }
  }

  void upgrade() {
    auto self = this->shared_from_this();
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    // Example: wss on port 443 sends Host "host", while wss on 8443 sends "host:8443".
    bool defaultPort = (p_.url.scheme == "ws" && p_.url.port == 80) ||
                       (p_.url.scheme == "wss" && p_.url.port == 443);
    ws_.async_handshake(
        upgradeRes_, hostPort(p_.url.host, p_.url.port, defaultPort), p_.url.target,
        [self](error_code ec) {
          // A declined upgrade reports the HTTP status the server gave, as in "bad handshake: 403
          // Forbidden".
          if (ec == websocket::error::upgrade_declined && self->abortReason_.empty()) {
            return self->finish("bad handshake: " + std::to_string(self->upgradeRes_.result_int()) +
                                " " + std::string(self->upgradeRes_.reason()));
          }
          if (ec) return self->fail(ec, "handshake");
          self->finish("");
        });
  }

  void fail(error_code ec, const std::string& step) {
    if (!abortReason_.empty()) return finish(abortReason_);
    finish(step + ": " + ec.message());
  }

  // done_ makes this run once even when the timer, an abort and a handler race, so the waiter is
  // finished only once. On success the socket stays open for the connection.
  void finish(std::string err) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (!err.empty()) c_.closeSocket();
    w_.finish(std::move(err));
  }

  wsConn::Impl& c_;
  WS& ws_;
  Params p_;
  Waiter& w_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  http::request<http::empty_body> req_;
  http::response_parser<http::empty_body> res_;
  beast::flat_buffer buf_;
  websocket::response_type upgradeRes_;
  std::string abortReason_;
  bool done_ = false;
};

template <class WS>
void tuneStream(WS& ws) {
  // With auto_fragment off, each message goes out as one frame.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(65536);
  ws.read_message_max(0);  // no limit on the client
}

}  // namespace

wsConn::wsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
wsConn::~wsConn() = default;

Result<wsMessage> wsConn::read() { return impl_->read(); }

Status wsConn::writeText(std::string_view text, std::optional<std::chrono::milliseconds> deadline) {
  return impl_->write(false, text, deadline);
}

Status wsConn::writeBinary(std::string_view bytes,
                           std::optional<std::chrono::milliseconds> deadline) {
  return impl_->write(true, bytes, deadline);
}

void wsConn::close() { impl_->close(); }

Result<std::unique_ptr<wsConn>> wsConn::dial(const std::string& url, const wsDialCancel* cancel,
                                             std::chrono::milliseconds limit) {
  auto fail = [](const std::string& why) { return makeError("ws dial: " + why); };

  urlParts u;
  if (!parseURL(url, u) || (u.scheme != "ws" && u.scheme != "wss"))
    return fail("malformed ws or wss URL");
  bool secure = u.scheme == "wss";

  bool viaProxy = false;
  urlParts proxy;
  // An empty result means a direct connection. Only http proxies are accepted.
  if (std::string p = proxyForURL(url); !p.empty()) {
    if (!parseURL(p, proxy)) return fail("bad proxy URL");
    if (proxy.scheme != "http") return fail("unsupported proxy scheme " + proxy.scheme);
    viaProxy = true;
  }

  // Thread start, TLS context and stream set-up report failure by exception.
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();
    if (secure) {
      impl->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
      // Protocol versions below TLS 1.2 are refused.
      SSL_CTX_set_min_proto_version(impl->tlsCtx->native_handle(), TLS1_2_VERSION);
      // Honours SSL_CERT_FILE / SSL_CERT_DIR, else the system store.
      impl->tlsCtx->set_default_verify_paths();
      impl->tls = std::make_unique<TlsWS>(impl->ioc, *impl->tlsCtx);
      tuneStream(*impl->tls);
    } else {
      impl->plain = std::make_unique<PlainWS>(impl->ioc);
      tuneStream(*impl->plain);
    }
  } catch (const std::exception& e) {
    return fail(std::string(secure ? "tls: " : "") + e.what());
  }

  Waiter w;
  std::function<void(const std::string&)> abort;
  // launch is built for whichever stream type withWS finds. It sets abort to post to the io
  // thread, so a cancel can come from any thread.
  auto launch = [&](auto& ws) {
    using WS = std::decay_t<decltype(ws)>;
    typename Dialer<WS>::Params params{u, viaProxy, proxy, limit};
    auto d = std::make_shared<Dialer<WS>>(*impl, ws, std::move(params), w);
    abort = [d, &ioc = impl->ioc](const std::string& why) {
      net::post(ioc, [d, why] { d->abort(why); });
    };
    net::post(impl->ioc, [d] { d->start(); });
  };

  std::shared_ptr<wsDialCancel::State> cs = cancel ? cancel->state() : nullptr;
  // The cancelled check, the launch and setting onCancel share one lock. A cancel therefore either
  // stops the dial before it starts or finds onCancel set.
  if (cs) {
    std::lock_guard<std::mutex> l(cs->mu);
    if (cs->cancelled) return fail("cancelled");
    impl->withWS(launch);
    cs->onCancel = [abort] { abort("cancelled"); };
  } else {
    impl->withWS(launch);
  }

  std::string err = w.wait();
  if (cs) {
    std::lock_guard<std::mutex> l(cs->mu);
    // Clearing onCancel drops the abort lambda and its reference to the Dialer, so a later cancel
    // does nothing.
    cs->onCancel = nullptr;
  }
  // On failure impl is destroyed here, which closes the socket and joins the io thread.
  if (!err.empty()) return fail(err);

  // The first read is posted to the io thread only after a successful handshake. The inbox starts
  // filling from then on.
  net::post(impl->ioc, [c = impl.get()] { c->startRead(); });
  return std::make_unique<wsConn>(std::move(impl));
}

}  // namespace nv
