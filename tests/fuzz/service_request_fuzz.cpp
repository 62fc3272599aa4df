// The service's handling of outside bytes: an HTTP request as the network
// layer parses it (same limits), handed to the API; and the same bytes as a
// relay message from either end.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api.h"
#include "guard.h"
#include "hub.h"
#include "relay_rules.h"
#include "store.h"

namespace http = boost::beast::http;

namespace {

// world holds the store, relay hub, attempt guard and API that every fuzz input shares; the API is
// built from the other three, so they must outlive it.
struct world {
  std::unique_ptr<nvsvc::store> db;
  std::unique_ptr<nvsvc::hub> relays;
  std::unique_ptr<nvsvc::attemptGuard> guard;
  std::unique_ptr<nvsvc::api> service;
  int runs = 0;

  // The API goes first because it refers to the guard, the hub and the store, then the hub, which
  // is built on the store; everything is rebuilt over a fresh in-memory database.
  void reset() {
    service.reset();
    guard.reset();
    relays.reset();
    db = nvsvc::store::open(":memory:").value();
    relays = std::make_unique<nvsvc::hub>(*db);
    guard = std::make_unique<nvsvc::attemptGuard>(nvsvc::guardConfig{});
    nvsvc::apiConfig cfg;
    cfg.passwordIterations = 1000;
    cfg.ownHost = "127.0.0.1:1";
    service = std::make_unique<nvsvc::api>(*db, *relays, *guard, cfg);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  // The first call builds the world, and after that each 5000th run (5000, 10000, …) rebuilds it,
  // so state left by earlier inputs does not keep growing.
  if (!w.service || ++w.runs % 5000 == 0) w.reset();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)nvsvc::relay::readFirst(false, bytes);
  (void)nvsvc::relay::fromHost(size % 2 == 0, bytes);
  (void)nvsvc::relay::fromViewer(size % 2 == 1, bytes);
  (void)nvsvc::relay::metaEvent(bytes);

  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(64 * 1024);
  parser.header_limit(8 * 1024);
  boost::beast::error_code ec;
  // The whole input is fed at once; if it has no length and is not yet done, put_eof ends the body
  // at the input's end.
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  // Bytes that are not one complete request within the 8 KiB header and 64 KiB body limits stop
  // here.
  if (ec || !parser.is_done()) return 0;
  auto req = parser.release();
  nvsvc::apiRequest ar;
  ar.method = std::string(req.method_string());
  ar.target = std::string(req.target());
  ar.body = req.body();
  ar.peer = "127.0.0.1";
  ar.hostHeader = std::string(req[http::field::host]);
  auto reply = w.service->handle(ar);
  // A status outside 100–599 traps, so the fuzzer keeps the input as a crash.
  if (reply.status < 100 || reply.status > 599) __builtin_trap();
  return 0;
}
