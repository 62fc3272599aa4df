/*
 * Serves HTTP/1.1 on loopback: an accept thread starts one worker thread per connection. Each
 * worker parses requests one after another from that connection, records each under the mutex,
 * passes it to the handler and writes the answer with a Content-Length. Stopping relies on stop_,
 * 100 ms poll timeouts in every wait and shutting down the listening and open sockets. Descriptors
 * are closed only after all threads are joined.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nvtest {

// Binds port 0 so the kernel picks a free port, read back into port_.
HttpServer::HttpServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 16) != 0)
    throw std::runtime_error("http server: bind/listen");
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Joining the acceptor first stops openFds_ and workers_ from growing; shutting down the
// connections wakes blocked reads, and the descriptors are closed only after the workers that use
// them are joined.
HttpServer::~HttpServer() {
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : openFds_) close(fd);
  close(listenFd_);
}

std::vector<HttpReq> HttpServer::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return reqs_;
}

void HttpServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms timeout makes the loop recheck stop_ even when no client connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {
// Appends one read's worth of data; false on poll error, end of stream, read error, or when stop
// becomes true while waiting.
bool readMore(int fd, std::string& buf, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r < 0) return false;
    if (r == 0) continue;
    char tmp[8192];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  return false;
}

// Handles partial writes and gives up silently when a write fails.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void HttpServer::serve(int fd) {
  std::string buf;
  // One connection may carry several requests; buf keeps any bytes past the current request for
  // the next round.
  while (!stop_) {
    size_t hdrEnd;
    while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buf, stop_)) goto done;
    }
    {
      HttpReq req;
      std::string head = buf.substr(0, hdrEnd);
      buf.erase(0, hdrEnd + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // Example: "GET /a HTTP/1.1" gives sp1 3 and sp2 6, so target is substr(4, 2), which is
      // "/a".
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // A head holding only the request line has no header lines to parse.
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          // Names are lower-cased, and a repeated header replaces the earlier value.
          req.headers[name] = value;
        }
        pos = e + 2;
      }
      // Without a content-length header the body is empty.
      size_t len = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end())
        len = std::stoul(it->second);
      while (buf.size() < len) {
        if (!readMore(fd, buf, stop_)) goto done;
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        // Recorded before the handler runs, so hanging requests are also visible in requests().
        std::lock_guard<std::mutex> l(mu_);
        reqs_.push_back(req);
      }
      HttpResp resp = handler_(req);
      if (resp.hang) {
        // Keeps reading and discarding until the client closes or the server stops, never
        // answering.
        while (!stop_ && readMore(fd, buf, stop_)) {
        }
        goto done;
      }
      // The default line always says OK, so status 404 yields "HTTP/1.1 404 OK".
      std::string out = resp.statusLine.empty() ? "HTTP/1.1 " + std::to_string(resp.status) + " OK"
                                                : resp.statusLine;
      // Content-Length always comes from the body and precedes the handler's headers.
      out += "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      out += "\r\n" + resp.body;
      writeAll(fd, out);
    }
  }
done:
  // Only shut down here; the destructor closes the descriptor through openFds_.
  shutdown(fd, SHUT_RDWR);
}

}  // namespace nvtest
