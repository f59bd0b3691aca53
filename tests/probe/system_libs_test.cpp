/*
 * Checks isSystemLibrary against a table of module names: sonames of the C and C++ runtimes,
 * loaders, the vDSO, allocators, crypto, compression, regex and FFI libraries must match, while
 * program binaries and other libraries must not.
 */
#include "probe/system_libs.h"

#include <gtest/gtest.h>

namespace vesk::probe {
namespace {

// The false rows are near misses that a prefix or substring test would accept: libzip and
// libcrypto-wrapper, a bare libc, a .soup suffix, and .so.1 with no stem.
TEST(SystemLibrary, NamesTheSystemsModulesOnly) {
  struct {
    const char* module;
    bool system;
  } cases[] = {
      {"libc.so.6", true},
      {"ld-linux-x86-64.so.2", true},
      {"ld-linux-aarch64.so.1", true},
      {"linux-vdso.so.1", true},
      {"libm.so.6", true},
      {"libpthread.so.0", true},
      {"libstdc++.so.6", true},
      {"libgcc_s.so.1", true},
      {"libjemalloc.so.2", true},
      {"libtcmalloc_minimal.so.4", true},
      {"libmimalloc.so.2", true},
      {"libcrypto.so.3", true},
      {"libssl.so.3", true},
      {"libz.so.1", true},
      {"libzstd.so.1", true},
      {"liblzma.so.5", true},
      {"libbz2.so.1", true},
      {"liblz4.so.1", true},
      {"libpcre2-8.so.0", true},
      {"libpcre.so.3", true},
      {"libffi.so.8", true},
      {"libz.so", true},
      // The program's own code and other libraries.
      {"postgres", false},
      {"python3.11", false},
      {"libpython3.11.so.1.0", false},
      {"libzip.so.4", false},
      {"libcurl.so.4", false},
      {"libmyapp.so", false},
      {"libcrypto-wrapper.so.1", false},
      {"libc", false},
      {"libsomething.soup", false},
      {"", false},
      {".so.1", false},
  };
  // Streaming the module into the failure message names the row that failed, since the loop gives
  // no index.
  for (const auto& c : cases) EXPECT_EQ(isSystemLibrary(c.module), c.system) << c.module;
}

}  // namespace
}  // namespace vesk::probe
