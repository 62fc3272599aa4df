/*
 * Turns the command-line arguments into an options value. A table maps each option name to a
 * setter that parses and range-checks the value and writes it into one field of the result. The
 * loop accepts both "--name value" and "--name=value" and stops at --help. After the loop it
 * enforces the rules that span options: --db is required, and the TLS certificate and key come as
 * a pair.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <map>

namespace nvsvc {

namespace {
// Parses v as a base-10 integer that must fill the whole string and lie in [lo, hi]. So "12x", "",
// "+5", " 5" and values beyond long long all fail. Example: --threads 0 against the range 1 to 64
// returns an error naming --threads and both bounds.
nv::Result<long long> number(const std::string& opt, const std::string& v, long long lo,
                             long long hi) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) {
    return nv::makeError(opt + ": " + std::to_string(lo) + " ile " + std::to_string(hi) +
                         " arasında bir tam sayı bekleniyor, verilen: \"" + v + "\"");
  }
  return n;
}
}  // namespace

// The list here is text only. parseOptions accepts exactly the names in its withValue table plus
// --help and -h, so both must change together.
std::string usage() {
  return "kullanım: norvanta-service --listen HOST:PORT --db PATH [seçenekler]\n"
         "  --listen HOST:PORT        dinlenecek adres (varsayılan 127.0.0.1:8080)\n"
         "  --db PATH                 SQLite veritabanı dosyası (:memory: bellekte tutar)\n"
         "  --tls-cert FILE --tls-key FILE   TLS ile hizmet ver (PEM)\n"
         "  --release-manifest FILE   /api/v1/client/version için yayın tanımı (JSON)\n"
         "  --files DIR               /downloads/<ad> altında sunulacak dosyalar\n"
         "  --threads N               ağ iş parçacığı sayısı (varsayılan 1)\n"
         "  --attempt-limit N         beklemesiz hatalı parola denemesi (varsayılan 5)\n"
         "  --attempt-wait-ms MS      ilk bekleme süresi, her denemede iki katı (varsayılan "
         "15000)\n"
         "  --rotate-after N          bu kadar hatalı denemede parola yenilenir (varsayılan 10)\n"
         "  --password-iterations N   PBKDF2 tur sayısı (varsayılan 20000)\n"
         "  --ws-idle-ms MS           aktarıcı boşta kalma sınırı; yarısında ping (varsayılan "
         "40000)\n"
         "  --first-message-ms MS     yeni aktarıcı bağlantısının ilk iletisi için süre "
         "(varsayılan 15000)\n"
         "  --frame-confirm-ms MS     görüntüleyicinin kare onayı için en uzun bekleme, 0 kapalı "
         "(varsayılan 1000)\n"
         "  --viewer-sndbuf BYTES     görüntüleyici soketlerinin gönderme tamponu, 0 sistem "
         "(varsayılan 0)\n";
}

nv::Result<options> parseOptions(const std::vector<std::string>& args) {
  options o;
  bool haveDB = false;
  using setter = std::function<nv::Status(const std::string&, const std::string&)>;
  // Each factory returns a setter holding a reference to one field of o; the setters run only
  // inside this function, while o is alive. Here the parsed count becomes milliseconds, so
  // --ws-idle-ms 500 is refused by its lower bound of 1000.
  auto ms = [](std::chrono::milliseconds& out, long long lo, long long hi) -> setter {
    return [&out, lo, hi](const std::string& opt, const std::string& v) -> nv::Status {
      auto n = number(opt, v, lo, hi);
      if (!n) return n.error();
      out = std::chrono::milliseconds(*n);
      return {};
    };
  };
  auto integer = [](int& out, long long lo, long long hi) -> setter {
    return [&out, lo, hi](const std::string& opt, const std::string& v) -> nv::Status {
      auto n = number(opt, v, lo, hi);
      if (!n) return n.error();
      // Every range given in the table fits in int, so the narrowing cast keeps the value.
      out = static_cast<int>(*n);
      return {};
    };
  };
  auto text = [](std::string& out) -> setter {
    return [&out](const std::string& opt, const std::string& v) -> nv::Status {
      // An empty value is refused, so "--listen=" or an empty next argument fails the parse.
      if (v.empty()) return nv::makeError(opt + ": boş olamaz");
      out = v;
      return {};
    };
  };
  const std::map<std::string, setter> withValue = {
      {"--listen", text(o.net.listen)},
      {"--db",
       [&](const std::string& opt, const std::string& v) -> nv::Status {
         // Set before the value is checked; an empty value still fails the whole parse through the
         // error that text returns.
         haveDB = true;
         return text(o.db)(opt, v);
       }},
      {"--tls-cert", text(o.net.tlsCert)},
      {"--tls-key", text(o.net.tlsKey)},
      {"--release-manifest", text(o.manifest)},
      {"--files", text(o.filesDir)},
      {"--threads", integer(o.net.ioThreads, 1, 64)},
      {"--attempt-limit", integer(o.guard.freeFailures, 0, 1000)},
      {"--attempt-wait-ms", ms(o.guard.firstWait, 1, 24LL * 3600 * 1000)},
      {"--rotate-after", integer(o.guard.rotateAfter, 1, 100000)},
      {"--password-iterations", integer(o.passwordIterations, 1000, 10000000)},
      {"--ws-idle-ms", ms(o.net.wsIdle, 1000, 3600LL * 1000)},
      {"--first-message-ms", ms(o.net.firstMessage, 100, 3600LL * 1000)},
      {"--frame-confirm-ms", ms(o.net.frameConfirm, 0, 60000)},
      {"--viewer-sndbuf", integer(o.net.viewerSendBuffer, 0, 64 * 1024 * 1024)},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns at once, so later arguments are not read and the --db and TLS checks are skipped;
    // --help therefore works on its own.
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    std::string name = a, value;
    bool inlineValue = false;
    // Only arguments beginning with -- are split, at the first '=', so "--db=a=b" gives the value
    // "a=b". A form such as "-x=1" stays whole and is reported as unknown.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    auto it = withValue.find(name);
    if (it == withValue.end()) return nv::makeError("bilinmeyen seçenek: " + a);
    if (!inlineValue) {
      // The next argument is taken as the value even when it begins with --, so "--db --threads"
      // sets the database path to "--threads".
      if (i + 1 >= args.size()) return nv::makeError(name + ": değer eksik");
      value = args[++i];
    }
    // Options may repeat; each call overwrites the field, so the last one wins.
    if (auto st = it->second(name, value); !st) return st.error();
  }
  if (!haveDB) return nv::makeError("--db gerekli (bir dosya yolu ya da :memory:)");
  if (o.net.tlsCert.empty() != o.net.tlsKey.empty()) {
    return nv::makeError("--tls-cert ve --tls-key birlikte verilmeli");
  }
  return o;
}

}  // namespace nvsvc
