/*
 * Sends JSON bodies to the service by POST and turns the replies into Status values. Every entry
 * point goes through post, which builds the URL, sends with the given timeout, and turns a status
 * of 400 or above into an error carrying the status text and the body. The decoding variants then
 * require the reply to be a JSON object before they read string fields from it or store it whole.
 */
#include "service_client.h"

#include "http_curl.h"
#include "json_lenient.h"

namespace nv {

namespace {

// POSTs and returns the body of a reply below 400.
Result<std::string> post(std::string_view apiBase, std::string_view path,
                         const nlohmann::json& body, apiOptions opt) {
  httpRequest req;
  req.method = "POST";
  req.url = apiURL(apiBase, path);
  try {
    // nlohmann's dump throws a type_error on strings that are not valid UTF-8.
    req.body = body.dump();
  } catch (const nlohmann::json::exception&) {
    req.body.clear();  // an unencodable body goes out empty
  }
  req.headers = {"Content-Type: application/json"};
  req.timeout = opt.timeout;
  auto resp = httpDo(req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return makeError(resp->statusText + ": " + resp->body);
  return std::move(resp->body);
}

Result<json::Json> decodeObject(const std::string& body) {
  // With allow_exceptions false, bad text gives a discarded value instead of an exception.
  json::Json j = json::Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return makeError(body.empty() ? "yanıt çözülemedi: boş yanıt" : "yanıt çözülemedi: JSON değil");
  }
  if (!j.is_object()) return makeError("yanıt çözülemedi: JSON nesnesi değil");
  return j;
}

}  // namespace

std::string apiURL(std::string_view apiBase, std::string_view path) {
  while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
  return std::string(apiBase) + std::string(path);
}

Status apiPost(std::string_view apiBase, std::string_view path, const nlohmann::json& body,
               apiOptions opt) {
  auto r = post(apiBase, path, body, opt);
  if (!r) return r.error();
  return {};
}

Status apiPost(std::string_view apiBase, std::string_view path, const nlohmann::json& body,
               const replyFields& fields, apiOptions opt) {
  auto r = post(apiBase, path, body, opt);
  if (!r) return r.error();
  auto obj = decodeObject(*r);
  if (!obj) return obj.error();
  // Fields are read in order and the first failure stops the loop, so the fields before it may
  // already have been written.
  for (const auto& [key, dst] : fields) {
    if (Status st = json::readStrictString(*obj, key, *dst); !st) return st;
  }
  return {};
}

Status apiPostObject(std::string_view apiBase, std::string_view path, const nlohmann::json& body,
                     nlohmann::json& out, apiOptions opt) {
  auto r = post(apiBase, path, body, opt);
  if (!r) return r.error();
  auto obj = decodeObject(*r);
  if (!obj) return obj.error();
  out = std::move(*obj);
  return {};
}

}  // namespace nv
