// apiPost: the one way to call the Remote service's HTTP API by POST.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace nv {

struct apiOptions {
  std::chrono::milliseconds timeout{20000};
};

// Text fields of a reply record: key and where its value goes.
using replyFields = std::vector<std::pair<std::string_view, std::string*>>;

// The API base with every trailing "/" removed, then the path.
std::string apiURL(std::string_view apiBase, std::string_view path);

// No reply decoded.
Status apiPost(std::string_view apiBase, std::string_view path, const nlohmann::json& body,
               apiOptions opt = {});
// Reply decoded into text fields (a non-object or a wrong-typed field is an error).
Status apiPost(std::string_view apiBase, std::string_view path, const nlohmann::json& body,
               const replyFields& fields, apiOptions opt = {});
// Reply must be a JSON object; it is stored whole.
Status apiPostObject(std::string_view apiBase, std::string_view path, const nlohmann::json& body,
                     nlohmann::json& out, apiOptions opt = {});

}  // namespace nv
