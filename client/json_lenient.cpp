/*
 * Implements the lenient readers over nlohmann::json. parseObject yields the object and findKey
 * locates a key. The get readers turn whatever is found into a plain value, or into a zero
 * default. plainForm renders a value as text and guards against deep nesting before dump.
 * readStrictString is the one reader that rejects a wrong type.
 */
#include "json_lenient.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace nv::json {

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; every other byte, including each byte of a multi-byte UTF-8 letter,
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// dump() recurses once per nesting level: a hostile value nested a hundred
// thousand deep would overflow the stack. Measured here without recursion.
constexpr size_t kMaxPrintDepth = 256;

bool tooDeepToPrint(const Json& v) {
  std::vector<std::pair<const Json*, size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    // Only arrays and objects count toward depth, and the outer value is at 1: 256 nested arrays
    // print, 257 do not, and a scalar inside the 256th is fine.
    if (depth > kMaxPrintDepth) return true;
    for (const auto& child : *j) todo.emplace_back(&child, depth + 1);
  }
  return false;
}
}  // namespace

std::optional<Json> parseObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // The fallback scan runs in the object's key order, which the default std::map-backed json
  // sorts, so with keys "KEY" and "Key" a lookup of "key" returns "KEY".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

std::string getString(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  return (v && v->is_string()) ? v->get<std::string>() : std::string();
}

double getNumber(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  return (v && v->is_number()) ? v->get<double>() : 0.0;
}

bool getBool(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // This literal rounds to 2^63 as a double, the first value the cast cannot hold; 1e20 gives the
  // int64 maximum, and -3.9 first becomes -3.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t getInt(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    // Unsigned integers above the int64 maximum, such as 18446744073709551615, saturate instead of
    // wrapping.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  return truncToInt64(v->get<double>());
}

std::string plainForm(const Json* value) {
  if (!value || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_number_float()) {
    double d = value->get<double>();
    // Whole floats such as 3.0 print as "3"; 2.5, and any magnitude of 1e15 or above, fall through
    // to dump.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  if (tooDeepToPrint(*value)) return value->is_array() ? "[...]" : "{...}";
  // The replace handler writes U+FFFD for invalid UTF-8 in strings instead of throwing.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Status readStrictString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_string()) {
    return makeError("json: cannot decode " + std::string(v->type_name()) + " into text field \"" +
                     std::string(key) + "\"");
  }
  out = v->get<std::string>();
  return {};
}

}  // namespace nv::json
