/*
 * Turns version texts into major, minor and patch numbers and orders them. parseSemver trims
 * blanks, drops a leading 'v', splits on dots and requires integer major and minor parts.
 * versionLess compares two parsed versions as tuples and falls back to a plain text rule when
 * either one does not parse.
 */
#include "semver.h"

#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

namespace nv {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Optional sign, then decimal digits only; anything else (blanks, letters,
// overflow) is no integer.
std::optional<long long> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  // from_chars into an unsigned value rejects a second sign, blanks or a trailing letter through
  // the end check.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // kMax is the largest long long. A negative value may be one larger in magnitude, so
  // -9223372036854775808 is built as -kMax - 1 rather than by negating a value that does not fit.
  constexpr unsigned long long kMax = 9223372036854775807ULL;
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == kMax + 1 ? (-static_cast<long long>(kMax) - 1)
                                 : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

// Always returns at least one part: "" gives {""}, and "1..2" gives {"1", "", "2"}.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

semver parseSemver(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string_view> parts = splitDots(text);
  // Fewer than two parts, such as "7", gives an invalid semver.
  if (parts.size() < 2) return {};
  std::optional<long long> major = parseInt(parts[0]);
  std::optional<long long> minor = parseInt(parts[1]);
  if (!major || !minor) return {};
  semver v;
  v.major = *major;
  v.minor = *minor;
  // "1.2.x" reads as 1.2.0.
  if (parts.size() >= 3) v.patch = parseInt(parts[2]).value_or(0);
  v.valid = true;
  return v;
}

bool versionLess(std::string_view a, std::string_view b) {
  semver va = parseSemver(a);
  semver vb = parseSemver(b);
  if (va.valid && vb.valid) {
    return std::tie(va.major, va.minor, va.patch) < std::tie(vb.major, vb.minor, vb.patch);
  }
  // Equal texts are never older. Otherwise a is older whenever b is non-empty, so
  // versionLess("dev", "1.0") is true and versionLess("1.0", "") is false.
  if (a == b) return false;
  return !b.empty();
}

}  // namespace nv
