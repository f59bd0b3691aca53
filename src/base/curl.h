#pragma once

// The libcurl entry points, loaded at run time on first use, and the proxy choice
// of outbound HTTP requests. Any thread.

#include <curl/curl.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::base {

// libcurl, opened on first use rather than linked: with its TLS, LDAP, SSH and
// Kerberos libraries it holds about 4 MB resident from the moment it is loaded,
// and a daemon that sees no incident never sends or downloads anything.
struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library with curl_global_init done; loaded once, kept until exit. The error
// names what could not be loaded.
Result<const Curl*> LoadCurl();
// The loaded library; only to be called once LoadCurl has succeeded.
inline const Curl& LoadedCurl() { return *LoadCurl().value(); }

// How one outbound HTTP request reaches its server.
struct ProxyRoute {
  std::string proxy;    // the proxy's URL; empty: straight to the server
  std::string noProxy;  // hosts reached straight, in libcurl's NOPROXY form
};

// Reads an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The route to `url` under the notify.proxy setting:
//   ""                 the environment: https_proxy (for https URLs) or http_proxy,
//                      then all_proxy, each lower case before upper case (but never
//                      HTTP_PROXY, which libcurl ignores too), and no_proxy / NO_PROXY;
//   "direct" / "none"  never a proxy;
//   anything else      that proxy's URL, with no_proxy still honoured.
// A loopback host (localhost, 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) is always
// reached straight. An empty value of a variable counts as unset.
ProxyRoute proxyRoute(std::string_view url, std::string_view setting,
                      const EnvLookup& env = ::getenv);
// Sets CURLOPT_PROXY and CURLOPT_NOPROXY; libcurl's own reading of the environment
// is replaced by the route. LoadCurl must have succeeded.
void applyProxy(CURL* h, const ProxyRoute& route);

// The host of a URL: userinfo, port and brackets removed, as written.
std::string urlHost(std::string_view url);
// True for localhost (and names under .localhost), every IPv4 form of
// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopbackAddress(std::string_view host);

}  // namespace vesk::base
