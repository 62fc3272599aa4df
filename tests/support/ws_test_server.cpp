/*
 * Runs a WebSocket test server on an ephemeral loopback port, with one accept thread and one
 * blocking thread per connection. Each session reads the HTTP upgrade request itself and records
 * its target, headers and TLS server name. It then either rejects the upgrade, accepts and idles
 * until shutdown, or echoes messages and answers text commands. Shared records and counters sit
 * under one mutex, which the public getters also take. Destruction sets the stop flag, shuts the
 * sockets down to unblock every thread, and joins them.
 */
#include "support/ws_test_server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace nvtest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Byte i is i mod 251; for example, byte 300 is 49.
std::string bigPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Blocking Beast on one thread per connection; stop() wakes every blocked
// call by shutting the sockets down underneath.
struct WsTestServer::Impl {
  WsTestServerOptions opt;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Sockets still being served. The destructor's shutdown reaches only these, and serve removes
  // its own when the session ends.
  std::set<int> fds;
  std::vector<Handshake> seen;
  int pongs = 0;
  int conns = 0;

  std::vector<std::thread> threads;  // guarded by mu
  std::thread acceptThread;

  explicit Impl(WsTestServerOptions o) : opt(std::move(o)) {
    if (!opt.certFile.empty()) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain_file(opt.certFile);
      tls->use_private_key_file(opt.keyFile, ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Binding port 0 lets the kernel choose, so the actual port is read back here for port().
    port = acceptor.local_endpoint().port();
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
      // Shutting down rather than closing wakes a thread blocked in a read without freeing the
      // descriptor under it.
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      cv.notify_all();
    }
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Joining the accept thread first means no thread can be appended after the swap below.
    acceptThread.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(ioc);
      error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard<std::mutex> l(mu);
      // This check comes after accept, so the wake-up caused by the destructor's shutdown ends the
      // loop. Any accepted socket closes as it goes out of scope.
      if (stopping) return;
      if (ec) continue;
      fds.insert(sock.native_handle());
      // Counts every accepted connection, including ones that later fail TLS or are rejected.
      ++conns;
      threads.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void forget(int fd) {
    std::lock_guard<std::mutex> l(mu);
    fds.erase(fd);
  }

  void serve(tcp::socket sock) {
    int fd = sock.native_handle();
    try {
      if (tls) {
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *tls);
        error_code ec;
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (ec) return forget(fd);
        const char* sni =
            SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        session(ws, sni ? sni : "");
      } else {
        websocket::stream<tcp::socket> ws(std::move(sock));
        session(ws, "");
      }
    } catch (const std::exception&) {
    }
    // Any exception from a session lands here and ends the connection quietly.
    forget(fd);
  }

  template <class WS>
  void session(WS& ws, const std::string& sni) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Reading the request before accept lets the target and headers be recorded even for /reject,
    // which never upgrades.
    http::read(ws.next_layer(), buf, req);
    {
      std::lock_guard<std::mutex> l(mu);
      Handshake h;
      h.target = std::string(req.target());
      for (const auto& f : req)
        h.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      h.sni = sni;
      seen.push_back(std::move(h));
    }
    if (req.target() == "/reject") {
      // Version 11 is HTTP/1.1. The reply goes straight onto the transport, so the client sees a
      // failed upgrade with status 403.
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "no";
      res.prepare_payload();
      http::write(ws.next_layer(), res);
      return;
    }
    ws.auto_fragment(false);
    ws.write_buffer_bytes(65536);
    // Zero lifts the incoming message size limit, so large test messages are accepted.
    ws.read_message_max(0);
    // Beast runs this callback only inside read calls, so pongs are counted only in sessions that
    // keep reading messages.
    ws.control_callback([this](websocket::frame_type k, beast::string_view) {
      if (k == websocket::frame_type::pong) {
        std::lock_guard<std::mutex> l(mu);
        ++pongs;
      }
    });
    ws.accept(req);
    if (opt.pingOnOpen) ws.ping("hello");
    if (!opt.readMessages) {
      std::unique_lock<std::mutex> l(mu);
      // Without reading, the session blocks here until the destructor sets stopping and notifies.
      cv.wait(l, [&] { return stopping; });
      return;
    }
    buf.consume(buf.size());
    for (;;) {
      error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      bool binary = ws.got_binary();
      std::string msg = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (!binary && msg.rfind("big ", 0) == 0) {
        ws.binary(true);
        // A count that stoul cannot parse throws, and serve's catch closes the connection.
        ws.write(net::buffer(bigPattern(std::stoul(msg.substr(4)))));
      } else if (!binary && msg == "ping") {
        ws.ping("p");
      } else if (!binary && msg == "drop") {
        ::shutdown(beast::get_lowest_layer(ws).native_handle(), SHUT_RDWR);
        // The TCP connection is shut down without a close frame.
        return;
      } else {
        ws.binary(binary);
        ws.write(net::buffer(msg));
      }
    }
  }
};

WsTestServer::WsTestServer(WsTestServerOptions opt)
    : impl_(std::make_unique<Impl>(std::move(opt))) {}
WsTestServer::~WsTestServer() = default;

int WsTestServer::port() const { return impl_->port; }

std::vector<WsTestServer::Handshake> WsTestServer::handshakes() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

int WsTestServer::pongs() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->pongs;
}

int WsTestServer::connections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->conns;
}

}  // namespace nvtest
