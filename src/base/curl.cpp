/*
 * Opens libcurl once on demand, binds the easy-interface symbols and runs global init; a failure
 * is kept and returned on every later call. The rest picks a proxy route for each request from the
 * setting and the environment, always sending loopback hosts straight.
 */
#include "base/curl.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "base/strings.h"

namespace vesk::base {

namespace {

struct Loaded {
  Curl api{};
  std::string error;
};

template <class Fn>
bool bind(void* lib, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(::dlsym(lib, name));
  // Only the first missing symbol is named; later failures leave the error unchanged.
  if (out == nullptr && error.empty()) error = std::string("libcurl: no symbol ") + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return l;
  }
  decltype(&::curl_global_init) globalInit = nullptr;
  Curl& c = l.api;
  std::string& e = l.error;
  // Bitwise & rather than && runs every bind, so all pointers are attempted and the first missing
  // name is recorded.
  bool ok = bind(lib, "curl_global_init", globalInit, e) &
            bind(lib, "curl_easy_init", c.easy_init, e) &
            bind(lib, "curl_easy_setopt", c.easy_setopt, e) &
            bind(lib, "curl_easy_perform", c.easy_perform, e) &
            bind(lib, "curl_easy_getinfo", c.easy_getinfo, e) &
            bind(lib, "curl_easy_cleanup", c.easy_cleanup, e) &
            bind(lib, "curl_easy_strerror", c.easy_strerror, e) &
            bind(lib, "curl_slist_append", c.slist_append, e) &
            bind(lib, "curl_slist_free_all", c.slist_free_all, e);
  if (ok && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = "curl_global_init failed";
  return l;
}

}  // namespace

Result<const Curl*> LoadCurl() {
  // A function-local static, initialised once even across threads; a load failure stays cached for
  // the life of the process.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return Result<const Curl*>::Fail(loaded.error);
  return &loaded.api;
}

namespace {

constexpr const char* kAlwaysDirect = "localhost,127.0.0.1,::1";

const char* firstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = env(n);
    // A variable set to an empty string is skipped, as if unset.
    if (v != nullptr && v[0] != '\0') return v;
  }
  return nullptr;
}

}  // namespace

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' is used, so userinfo that contains '@' is removed whole.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    return std::string(
        rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  // Without brackets the host ends at the first colon, the start of the port.
  return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackAddress(std::string_view host) {
  std::string h = toLower(host);
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) ||
      h == "localhost.")
    return true;
  // inet_aton also takes the short forms libcurl accepts (127.1, 0x7f000001).
  in_addr v4{};
  // inet_aton returns nonzero on success; the address is loopback when its top octet is 127.
  if (::inet_aton(h.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, loopback, 16) == 0) return true;
  // An IPv4-mapped address is loopback when its embedded IPv4 part starts with 127.
  return std::memcmp(v6, mapped, 12) == 0 && v6[12] == 127;
}

ProxyRoute proxyRoute(std::string_view url, std::string_view setting, const EnvLookup& env) {
  ProxyRoute r;
  // Loopback names are always in the no-proxy list, even when the request goes through a proxy.
  r.noProxy = kAlwaysDirect;
  // Through a proxy, a loopback address would name the proxy's machine.
  if (isLoopbackAddress(urlHost(url))) return r;
  std::string choice = toLower(trim(setting));
  if (choice == "direct" || choice == "none") return r;
  if (const char* np = firstSet(env, {"no_proxy", "NO_PROXY"})) {
    // libcurl reads "*" as "every host" only when it stands alone.
    std::string_view list = trim(np);
    r.noProxy = list == "*" ? std::string("*") : std::string(list) + "," + kAlwaysDirect;
  }
  if (!choice.empty()) {
    // An explicit setting is used as written (trimmed), with no check of the scheme.
    r.proxy = std::string(trim(setting));
    return r;
  }
  bool https = toLower(url.substr(0, 8)) == "https://";
  // No HTTP_PROXY in capitals, as libcurl: a CGI program gets the client's "Proxy:"
  // request header in that variable.
  const char* p = https ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                        : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (p != nullptr) r.proxy = p;
  return r;
}

void applyProxy(CURL* h, const ProxyRoute& route) {
  const Curl& c = LoadedCurl();
  // An empty proxy string turns proxies off, also those named in the environment.
  c.easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
  c.easy_setopt(h, CURLOPT_NOPROXY, route.noProxy.c_str());
}

}  // namespace vesk::base
