// Readable log lines on standard error, one per event, safe from any thread.
// Never pass a password, salt or whole secret identifier here.
#pragma once

#include <string>
#include <string_view>

namespace nvsvc {

// "2024-05-01T10:00:00.123Z norvanta-service: <text>"
void logLine(std::string_view text);

// The first 8 characters of a secret identifier, enough to follow it in the log.
std::string shortID(std::string_view id);

}  // namespace nvsvc
