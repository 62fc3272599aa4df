// The lenient JSON reading rule shared by every reader of outside JSON:
// unknown keys are ignored, key names match without regard to letter case
// (an exact match preferred), and a missing or mistyped key reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace nv::json {

using Json = nlohmann::json;

// The text parsed as JSON; nullopt when it is not JSON or not an object.
[[nodiscard]] std::optional<Json> parseObject(std::string_view text);

// The value under key (exact match first, then ASCII case-insensitive); nullptr when missing.
const Json* findKey(const Json& obj, std::string_view key);

// Lenient reads: missing or another JSON type gives "", 0, false.
std::string getString(const Json& obj, std::string_view key);
double getNumber(const Json& obj, std::string_view key);
bool getBool(const Json& obj, std::string_view key);
// The number cut toward zero; out-of-range values saturate.
int64_t getInt(const Json& obj, std::string_view key);

// The plain "%v" text of a value: strings unchanged, true/false, "<nil>" for
// a missing value or null, integers without a fraction, other JSON compact.
std::string plainForm(const Json* value);

// Strict read of a text field for decoding service replies: a missing key or
// null leaves "" (as a decoder would), another type is an error.
[[nodiscard]] Status readStrictString(const Json& obj, std::string_view key, std::string& out);

// Saturating double → int64 cut toward zero (NaN gives 0).
int64_t truncToInt64(double v);

}  // namespace nv::json
