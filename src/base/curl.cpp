#include "base/curl.h"

#include <dlfcn.h>

#include <mutex>

namespace vesk::base {

namespace {

struct Loaded {
  Curl api{};
  std::string error;
};

template <class Fn>
bool bind(void* lib, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(::dlsym(lib, name));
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
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return Result<const Curl*>::Fail(loaded.error);
  return &loaded.api;
}

}  // namespace vesk::base
