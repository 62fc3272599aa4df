// A small HTTP/1.1 server on 127.0.0.1 for tests: one handler, every request
// recorded. Each connection is served on its own thread, joined at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvtest {

struct HttpReq {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResp {
  int status = 200;
  std::string statusLine;  // full status line without CRLF; empty: "HTTP/1.1 <status> OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // accept and read, never answer
};

class HttpServer {
 public:
  using Handler = std::function<HttpResp(const HttpReq&)>;
  explicit HttpServer(Handler h);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpReq> requests();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<HttpReq> reqs_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace nvtest
