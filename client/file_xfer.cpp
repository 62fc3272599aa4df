// Receiving files on the sharing PC: Transfer IDs, name cleaning, the
// incoming folder and the receiver's state machine.
#include "file_xfer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace nv {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return makeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One code point of UTF-8 at s[i]; invalid or overlong bytes come back as
// -1 with a length of 1, so they count as one character outside the set.
struct CodePoint {
  long cp;
  size_t len;
};

CodePoint decodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  long cp;
  long min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool allowedChar(long cp) {
  if ((cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) {
    return true;
  }
  switch (cp) {
    case '_':
    case '-':
    case '.':
    case ' ':
    case 0x00F6:  // ö
    case 0x00E7:  // ç
    case 0x015F:  // ş
    case 0x0131:  // ı
    case 0x011F:  // ğ
    case 0x00FC:  // ü
    case 0x00D6:  // Ö
    case 0x00C7:  // Ç
    case 0x015E:  // Ş
    case 0x0130:  // İ
    case 0x011E:  // Ğ
    case 0x00DC:  // Ü
      return true;
    default:
      return false;
  }
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a drive ("C:") or network-share ("//server/share") prefix.
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() >= 3 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    size_t srv = p.find('/', 2);
    if (srv == std::string_view::npos) return 0;
    size_t shareStart = srv + 1;
    if (shareStart >= p.size() || p[shareStart] == '/') return 0;
    size_t end = p.find('/', shareStart);
    return end == std::string_view::npos ? p.size() : end;
  }
  return 0;
}

// mkdir -p with mode 0755; an existing folder counts as made.
Status makeAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    Status s = makeAll(parent.string());
    if (!s) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, err);
  }
  return {};
}

// A name is free only when the test answers "not found".
bool pathFree(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// Moves from to to without ever replacing a file at to. EEXIST comes back
// as such so the caller can try the next name.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // File systems without the flag: a hard link fails with EEXIST as well.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string newTransferID() {
  wire::TransferID id{};
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source at all leaves nothing safe to hand out.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return wire::hexLower(id);
}

Result<std::array<uint8_t, 16>> parseTransferID(std::string_view text) {
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != 32) return makeError("bad transfer_id");
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return makeError("bad transfer_id");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string sanitizeFileName(std::string_view input) {
  std::string s(input);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string_view rest(s);
  rest.remove_prefix(volumeLen(rest));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  if (rest.empty()) return "dosya.bin";

  // Every run of characters outside the allowed set becomes one "_".
  std::string out;
  out.reserve(rest.size());
  bool inRun = false;
  for (size_t i = 0; i < rest.size();) {
    CodePoint c = decodeUTF8(rest, i);
    if (c.cp >= 0 && allowedChar(c.cp)) {
      out.append(rest.substr(i, c.len));
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
    i += c.len;
  }

  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  size_t a = 0, b = out.size();
  while (a < b && trimmed(out[a])) ++a;
  while (b > a && trimmed(out[b - 1])) --b;
  out = out.substr(a, b - a);
  if (out.empty()) return "dosya.bin";

  // Cap at 180 bytes, backing off to the start of a UTF-8 sequence so the
  // stored name stays valid UTF-8.
  constexpr size_t kMaxName = 180;
  if (out.size() > kMaxName) {
    size_t cut = kMaxName;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

Result<std::filesystem::path> incomingDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return makeError("$HOME is not defined");
  std::filesystem::path base(home);
  auto first = base / "Desktop" / "Norvanta-Incoming";
  Status s1 = makeAll(first.string());
  if (s1) return first;
  auto second = base / "Downloads" / "Norvanta-Incoming";
  if (makeAll(second.string())) return second;
  return s1.error();
}

std::filesystem::path uniquePath(const std::filesystem::path& dir, const std::string& name) {
  auto direct = dir / name;
  if (pathFree(direct)) return direct;
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    ext = name.substr(dot);
  }
  std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 2; n <= 999; ++n) {
    auto cand = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (pathFree(cand)) return cand;
  }
  return dir / (name + "." + newTransferID().substr(0, 8));
}

Result<std::string> wrapFileChunk(std::string_view transferID, std::string_view data) {
  auto id = parseTransferID(transferID);
  if (!id) return id.error();
  return wire::chunkMessage(*id, data);
}

// ---- fileRecv ----

fileRecv::~fileRecv() { closeQuiet(); }

void fileRecv::dropLocked() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (!tmpPath.empty()) {
    ::unlink(tmpPath.c_str());
    tmpPath.clear();
  }
}

void fileRecv::closeQuiet() {
  std::lock_guard lock(mu);
  dropLocked();
}

Status fileRecv::start(const std::string& transferID, const std::string& fileName,
                       int64_t fileSize) {
  closeQuiet();
  if (fileSize < 1 || fileSize > kMaxFileSize) {
    return makeError("geçersiz boyut (max " + std::to_string(kMaxFileSize / 1048576) + " MB)");
  }
  auto parsed = parseTransferID(transferID);
  if (!parsed) return parsed.error();
  auto folder = incomingDir();
  if (!folder) return folder.error();
  std::string clean = sanitizeFileName(fileName);
  // The file name comes from the decoded ID, never from the announced text,
  // so spacing or letter case in the announcement cannot shape the path.
  std::string path = (*folder / ("." + wire::hexLower(*parsed) + ".part")).string();
  int newFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (newFd < 0) return sysError("open", path, errno);

  std::lock_guard lock(mu);
  dropLocked();
  id = transferID;
  idBytes = *parsed;
  name = std::move(clean);
  size = fileSize;
  got = 0;
  fd = newFd;
  tmpPath = std::move(path);
  dir = *folder;
  return {};
}

Status fileRecv::writeChunk(const std::array<uint8_t, 16>& chunkID, std::string_view data) {
  std::lock_guard lock(mu);
  if (fd < 0) return makeError("transfer yok");
  if (chunkID != idBytes) return makeError("transfer_id uyuşmaz");
  if (got + static_cast<int64_t>(data.size()) > size) return makeError("boyut aşıldı");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(got) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Leave the file as long as the bytes counted so far.
      if (::ftruncate(fd, static_cast<off_t>(got)) != 0) {
        // The caller drops the transfer next, which deletes the file anyway.
      }
      return sysError("write", tmpPath, err);
    }
    done += static_cast<size_t>(n);
  }
  got += static_cast<int64_t>(done);
  return {};
}

Result<std::string> fileRecv::finish(const std::string& transferID) {
  std::lock_guard lock(mu);
  if (fd < 0 || transferID != id) return makeError("aktif transfer yok");
  int closeRes = ::close(fd);
  int closeErr = errno;
  fd = -1;
  if (got != size) {
    ::unlink(tmpPath.c_str());
    tmpPath.clear();
    return makeError("eksik veri " + std::to_string(got) + "/" + std::to_string(size));
  }
  if (closeRes != 0) {
    ::unlink(tmpPath.c_str());
    Error e = sysError("close", tmpPath, closeErr);
    tmpPath.clear();
    return e;
  }
  // Another file may take a name between the test and the move: the move
  // itself refuses to replace, and the next free name is tried.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::string target = uniquePath(dir, name).string();
    int err = moveNoReplace(tmpPath, target);
    if (err == 0) {
      tmpPath.clear();
      return target;
    }
    if (err != EEXIST) {
      ::unlink(tmpPath.c_str());
      Error e = makeError("rename " + tmpPath + " " + target + ": " + std::strerror(err));
      tmpPath.clear();
      return e;
    }
  }
  ::unlink(tmpPath.c_str());
  Error e = sysError("rename", tmpPath, EEXIST);
  tmpPath.clear();
  return e;
}

}  // namespace nv
