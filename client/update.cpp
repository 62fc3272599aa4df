/*
 * Runs the self-update across two processes. checkAndApplyUpdateWith fetches the service's version
 * record, compares it with kAppVersion and asks the user. It then downloads the new program into
 * the config folder's update directory, checks its SHA-256, and starts the download with
 * --apply-update, the file's path and the running program's absolute path. That process runs
 * runApplyUpdateWith, which waits, copies the new bytes over the target with retries, and starts
 * the target. The question, the process start, the program path, the folder and the sleep can be
 * swapped through the deps records.
 */
#include "update.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <system_error>
#include <thread>

#include "config.h"
#include "http_curl.h"
#include "json_lenient.h"
#include "msgbox.h"
#include "platform/process.h"
#include "platform/update_linux.h"
#include "service_client.h"

namespace nv {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kVersionTimeout = 12s;
constexpr auto kDownloadTimeout = 300s;
constexpr auto kApplyFirstWait = 800ms;
constexpr auto kApplyRetryWait = 400ms;
constexpr int kApplyAttempts = 30;

// ASCII-only folding, so comparing hex digests and URL schemes does not depend on the locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string updateQuestion(const std::string& newVersion) {
  return std::string("Güncelleme mevcut.\n\nMevcut sürüm: ") + kAppVersion +
         "\nYeni sürüm: " + newVersion + "\n\nŞimdi güncellemek ister misiniz?";
}

}  // namespace

Result<remoteVersion> fetchRemoteVersion(const std::string& apiBase) {
  httpRequest req;
  req.method = "GET";
  req.url = apiURL(apiBase, "/v1/client/version");
  req.timeout = kVersionTimeout;
  Result<httpResponse> resp = httpDo(req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return makeError("version " + resp->statusText + ": " + resp->body);

  // A JSON null decodes to an empty record, like an object without the keys.
  json::Json body = json::Json::parse(resp->body, nullptr, false);
  if (body.is_discarded()) return makeError("version: reply is not JSON");
  remoteVersion rv;
  if (!body.is_null()) {
    if (!body.is_object()) {
      return makeError("version: cannot decode " + std::string(body.type_name()) + " into record");
    }
    // Any failing field read returns its error at once.
    for (auto [key, field] :
         {std::pair{"version", &rv.Version}, std::pair{"download_url", &rv.DownloadURL},
          std::pair{"sha256", &rv.SHA256}}) {
      if (Status st = json::readStrictString(body, key, *field); !st) return st.error();
    }
  }
  // A missing or empty field still fails here, so the record is used only when all three texts are
  // set.
  if (rv.Version.empty() || rv.DownloadURL.empty() || rv.SHA256.empty()) {
    return makeError("eksik version bilgisi");
  }
  return rv;
}

Status downloadFile(const std::string& url, const fs::path& path) {
  // Only web addresses: a file:// or other scheme would copy something local.
  if (!startsWithFold(url, "http://") && !startsWithFold(url, "https://")) {
    return makeError("desteklenmeyen indirme adresi: " + url);
  }
  // The file is opened with the first body bytes; the status is known only at
  // the end, so an error reply's body is removed again below.
  std::optional<updateFileWriter> out;
  std::optional<Error> writeErr;
  httpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = kDownloadTimeout;
  // The writer is created lazily on the first chunk. A false return records why the create or
  // write failed, and that reason is checked before the reply itself.
  req.onBody = [&](std::string_view chunk) {
    if (!out) {
      Result<updateFileWriter> created = updateFileWriter::create(path);
      if (!created) {
        writeErr = created.error();
        return false;
      }
      out.emplace(std::move(created).value());
    }
    if (Status st = out->write(chunk); !st) {
      writeErr = st.error();
      return false;
    }
    return true;
  };
  Result<httpResponse> resp = httpDo(req);
  if (writeErr) return *writeErr;
  if (!resp) return resp.error();
  if (resp->status >= 400) {
    if (out) {
      (void)out->close();
      std::error_code ec;
      fs::remove(path, ec);
    }
    return makeError("http " + resp->statusText);
  }
  // A successful reply with an empty body still produces an empty file.
  if (!out) {
    Result<updateFileWriter> created = updateFileWriter::create(path);
    if (!created) return created.error();
    out.emplace(std::move(created).value());
  }
  return out->close();
}

// Feeds the file to an OpenSSL SHA-256 digest chunk by chunk. Once one update fails, fed stays
// false and the short-circuit skips the later chunks.
Result<std::string> fileSHA256(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return makeError("sha256: digest failed");
  }
  bool fed = true;
  Status read = readFileChunks(path, [&](std::string_view chunk) {
    fed = fed && EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) == 1;
  });
  if (!read) return read.error();
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  if (!fed || EVP_DigestFinal_ex(ctx.get(), md.data(), &mdLen) != 1) {
    return makeError("sha256: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(mdLen * 2);
  // Each byte becomes two lower-case digits, high nibble first: 0x3f gives "3f".
  for (unsigned int i = 0; i < mdLen; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0f]);
  }
  return hex;
}

updateOutcome checkAndApplyUpdateWith(const std::string& apiBase, const updateCheckDeps& deps) {
  updateOutcome out;
  // Returns a copy of out with the error set, leaving started false and the message empty.
  auto fail = [&](Error e) {
    out.error = std::move(e);
    return out;
  };

  Result<remoteVersion> rv = fetchRemoteVersion(apiBase);
  if (!rv) return fail(rv.error());
  // Also taken when the local version is newer than the service's.
  if (!versionLess(kAppVersion, rv->Version)) {
    out.message = std::string("güncel ") + kAppVersion;
    return out;
  }
  // No way to ask counts as any answer but Yes.
  if (!deps.ask || !deps.ask(updateQuestion(rv->Version), kIconInformation, 0)) {
    out.message = "güncelleme ertelendi (" + rv->Version + ")";
    return out;
  }

  // The absolute, normalized path of the running program becomes the applier's target, and its
  // folder becomes the working directory.
  Result<std::string> self = deps.selfPath ? deps.selfPath() : selfExePath();
  if (!self) return fail(self.error());
  std::error_code ec;
  fs::path selfAbs = fs::absolute(*self, ec);
  if (ec) return fail(makeError("program path " + *self + ": " + ec.message()));
  selfAbs = selfAbs.lexically_normal();

  fs::path dir = (deps.configDir.empty() ? mustConfigDir() : deps.configDir) / "update";
  fs::create_directories(dir.parent_path(), ec);
  makeUpdateDir(dir);
  fs::path file = dir / kUpdateDownloadName;
  // Clears a file left over from an earlier attempt before the new download; any error lands in ec
  // and is ignored.
  fs::remove(file, ec);

  if (Status st = downloadFile(rv->DownloadURL, file); !st) {
    return fail(wrapError("indirme: ", st.error()));
  }
  Result<std::string> digest = fileSHA256(file);
  if (!digest) return fail(digest.error());
  // Compared without case, so an upper-case digest from the service still matches; a file that
  // does not match is deleted.
  if (!equalFoldASCII(*digest, rv->SHA256)) {
    fs::remove(file, ec);
    return fail(makeError("sha256 uyuşmaz"));
  }

  // Only a file whose digest matched is ever started.
  const startFn& start = deps.start ? deps.start : startFn(startDetached);
  // The downloaded file itself is started with --apply-update, its own path and the target, in the
  // target's folder.
  Status st = start(file.string(), {"--apply-update", file.string(), selfAbs.string()},
                    selfAbs.parent_path().string());
  if (!st) return fail(wrapError("apply start: ", st.error()));
  out.started = true;
  out.message = std::string("güncelleniyor ") + kAppVersion + " → " + rv->Version;
  return out;
}

Status runApplyUpdateWith(const std::string& newPath, const std::string& targetPath,
                          const applyDeps& deps) {
  // Lets tests replace the waiting; without a hook the thread really sleeps.
  auto sleep = [&](std::chrono::milliseconds d) {
    if (deps.sleep) {
      deps.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  // The control process that started us ends 600 ms after the start.
  sleep(kApplyFirstWait);

  // The new program is read once up front, so every retry writes the same bytes.
  Result<std::string> content = readWholeFile(newPath);
  if (!content) return content.error();

  std::error_code ec;
  fs::path target = fs::absolute(targetPath, ec);
  // If no absolute path can be formed, the given path is used as it is.
  if (ec) target = targetPath;
  target = target.lexically_normal();

  Error last;
  bool replaced = false;
  // The replacement is retried until the target can be written, with a pause after each failure.
  // The last error is kept for the report.
  for (int attempt = 0; attempt < kApplyAttempts && !replaced; ++attempt) {
    Status st = replaceFileContent(target, *content);
    if (st) {
      replaced = true;
    } else {
      last = st.error();
      sleep(kApplyRetryWait);
    }
  }
  if (!replaced) return wrapError("üzerine yazılamadı: ", last);

  const startFn& start = deps.start ? deps.start : startFn(startDetached);
  // The replaced program starts with no arguments in its own folder; its Status is this mode's
  // result.
  return start(target.string(), {}, target.parent_path().string());
}

Status runApplyUpdate(const std::string& newPath, const std::string& targetPath) {
  return runApplyUpdateWith(newPath, targetPath, applyDeps{});
}

}  // namespace nv
