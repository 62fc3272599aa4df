#include "ids.h"

namespace nv {

std::string onlyDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

namespace {
// Pad in front with "0" to n digits, keep the last n, dash every three.
std::string grouped(std::string_view s, size_t n) {
  std::string d = onlyDigits(s);
  if (d.size() < n) d.insert(0, n - d.size(), '0');
  if (d.size() > n) d = d.substr(d.size() - n);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 3 == 0) out.push_back('-');
    out.push_back(d[i]);
  }
  return out;
}
}  // namespace

std::string formatPublicID(std::string_view s) { return grouped(s, 9); }
std::string formatSessionPass(std::string_view s) { return grouped(s, 6); }

}  // namespace nv
