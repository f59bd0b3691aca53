#pragma once

// The libcurl entry points, loaded at run time on first use. Any thread.

#include <curl/curl.h>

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

}  // namespace vesk::base
