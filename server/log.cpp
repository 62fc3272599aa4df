/*
 * Writes one log line per call to standard error. Each line starts with a UTC timestamp to the
 * millisecond and a fixed prefix, and control characters in the text become spaces. The whole line
 * goes out in one fwrite under a function-local mutex, so lines from concurrent threads do not
 * interleave.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace nvsvc {

void logLine(std::string_view text) {
  static std::mutex mu;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // Milliseconds since the epoch modulo 1000. For example, …1234567 ms gives 567.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so concurrent callers share no static buffer.
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line;
  line.reserve(text.size() + 64);
  line.append(stamp).append(" norvanta-service: ");
  // Outside text may reach a log line (host names, paths): keep it on one line.
  for (char c : text) {
    // Bytes at or above 0x80 pass through unchanged, so UTF-8 text such as the Turkish error
    // strings stays intact.
    line.push_back(
        (c == '\n' || c == '\r' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) ? ' ' : c);
  }
  line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// substr clamps the count, so an ID shorter than 8 characters is returned whole.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace nvsvc
