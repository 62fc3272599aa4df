// HTTP requests on libcurl: overall time limit, proxies from the shared
// resolver, certificate checks, redirects followed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace nv {

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{20000};
  // When set, the body is handed over piece by piece instead of collected;
  // returning false aborts the transfer.
  std::function<bool(std::string_view)> onBody;
};

struct httpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found": code and reason phrase of the final reply
  std::string body;        // empty when onBody was given
};

// Transport failures (no connection, time limit, TLS) are errors; any status is a response.
Result<httpResponse> httpDo(const httpRequest& req);

// "200 OK" etc. for a code without a reason phrase of its own.
std::string standardStatusText(long code);

}  // namespace nv
