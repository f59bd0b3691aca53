/*
 * isSystemLibrary cuts the module name at the first ".so" that ends the name or is followed by a
 * dot. It then matches that stem exactly against kExact, or by its start against kPrefix.
 */
#include "probe/system_libs.h"

#include <array>

namespace vesk::probe {

namespace {

constexpr std::array<std::string_view, 36> kExact = {
    "libc",      "libm",      "libdl",     "librt",      "libpthread",  "libresolv",
    "libutil",   "libcrypt",  "libanl",    "libmvec",    "libnsl",      "ld64",
    "libstdc++", "libgcc_s",  "libatomic", "libgomp",    "libjemalloc", "libcrypto",
    "libssl",    "libgnutls", "libnettle", "libhogweed", "libgmp",      "libgcrypt",
    "libz",      "libzstd",   "liblzma",   "libbz2",     "liblz4",      "libsnappy",
    "libonig",   "libffi",    "libxml2",   "libyaml",    "libexpat",    "linux-gate",
};

constexpr std::array<std::string_view, 8> kPrefix = {
    "ld-linux",    "ld-musl",   "linux-vdso", "libtcmalloc",
    "libmimalloc", "libbrotli", "libpcre",    "libicu",
};

}  // namespace

bool isSystemLibrary(std::string_view moduleBase) {
  // The stem before ".so": "libcrypto.so.3" -> "libcrypto", "ld64.so.2" -> "ld64".
  size_t so = moduleBase.find(".so");
  // A ".so" followed by anything but a dot is passed over: for "libfoo.sock.so.1" the search skips
  // ".soc" and stops at the later ".so.", giving the stem "libfoo.sock".
  while (so != std::string_view::npos && so + 3 < moduleBase.size() && moduleBase[so + 3] != '.')
    so = moduleBase.find(".so", so + 1);
  // A name with no ".so", or one that begins with it, is never counted as the system's.
  if (so == std::string_view::npos || so == 0) return false;
  const std::string_view stem = moduleBase.substr(0, so);
  for (std::string_view name : kExact)
    if (stem == name) return true;
  for (std::string_view prefix : kPrefix)
    if (stem.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace vesk::probe
