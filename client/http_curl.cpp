/*
 * Runs one HTTP request on a libcurl easy handle. The reply body is either collected into a string
 * or streamed to the request's onBody callback. A header callback records the reason phrase of the
 * last status line, which builds the status text, with a fixed table as fallback. Transport
 * failures become an error naming the method and URL. A body sink that stops early still returns
 * the status it got.
 */
#include "http_curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "proxy.h"

namespace nv {

namespace {

// curl_global_init must not race with other curl setup, so call_once runs it once across all
// threads. Its result is not checked.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Both callbacks receive a pointer to this. It lives on httpDo's stack for the whole perform.
struct transferState {
  const httpRequest* req = nullptr;
  std::string body;
  std::string reason;  // reason phrase of the last status line seen
  bool aborted = false;
};

// For example, "HTTP/1.1 404 Not Found\r\n" yields "Not Found". A line such as "HTTP/2 200\r\n"
// has no second space, so the reason stays empty.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<transferState*>(user);
  std::string_view line(data, size * n);
  // Each reply (proxy, redirect, final) starts with its own status line.
  if (line.starts_with("HTTP/")) {
    st->reason.clear();
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        std::string_view r = line.substr(sp2 + 1);
        while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' '))
          r.remove_suffix(1);
        st->reason = std::string(r);
      }
    }
  }
  // Returning the full size tells curl the header was consumed; any other value would abort the
  // transfer.
  return size * n;
}

// Returning 0 makes curl fail with CURLE_WRITE_ERROR. The aborted flag lets httpDo tell this case
// apart from real transport errors.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<transferState*>(user);
  std::string_view piece(data, size * n);
  if (st->req->onBody) {
    if (!st->req->onBody(piece)) {
      st->aborted = true;
      return 0;
    }
  } else {
    st->body.append(piece);
  }
  return size * n;
}

}  // namespace

// For example, 404 gives "404 Not Found", while a code missing from the table, such as 418, gives
// just "418".
std::string standardStatusText(long code) {
  static const std::pair<long, const char*> table[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  std::string text = std::to_string(code);
  for (const auto& [c, t] : table) {
    if (c == code) return text + " " + t;
  }
  return text;
}

Result<httpResponse> httpDo(const httpRequest& req) {
  globalInit();
  std::unique_ptr<CURL, easyDeleter> curl(curl_easy_init());
  if (!curl) return makeError("http: curl başlatılamadı");
  CURL* c = curl.get();
  transferState st;
  st.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops curl from using signals, for example for DNS timeouts, which is needed when requests run
  // on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, redirects included; a count of 0 means curl applies no
  // limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only http and https are allowed, on the first request and after any redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // curl ignores upper-case HTTP_PROXY; our resolver decides, "" means none.
  std::string proxy = proxyForURL(req.url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);

  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy the body. This works because req outlives the perform call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    // Any other method is sent as given, and no body is attached to it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The header list must stay alive until the perform call ends; it is freed when httpDo returns.
  std::unique_ptr<curl_slist, slistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
  // Keep curl from adding "Expect: 100-continue" to larger bodies.
  if (req.method == "POST") list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // This stays 0 when no reply arrived at all.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // A body sink that failed part-way still has a status to report.
    if (!(rc == CURLE_WRITE_ERROR && st.aborted && status > 0)) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string verb = req.method == "POST" ? "Post" : (req.method == "GET" ? "Get" : req.method);
      return makeError(verb + " \"" + req.url + "\": " + detail);
    }
  }
  httpResponse resp;
  resp.status = status;
  // Because the reason is reset at each status line, after a redirect or proxy reply this is the
  // final reply's phrase.
  resp.statusText = st.reason.empty() ? standardStatusText(status)
                                      : std::to_string(status) + " " + st.reason;
  resp.body = std::move(st.body);
  return resp;
}

}  // namespace nv
