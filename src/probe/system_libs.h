#pragma once

// Which loaded modules are the system's rather than the program's: the C library
// and loader, the C++ and GCC runtimes, malloc replacements, and the common
// compression, crypto, regex and FFI libraries. Stacks write a named frame of such a
// module as "name [module]", so that a hotspot in, say, MD5_Final can also name the
// program's own function that called it.

#include <string_view>

namespace vesk::probe {

// True for a module's base name as moduleBase() gives it ("libc.so.6",
// "ld-linux-x86-64.so.2", "libcrypto.so.3", "libpcre2-8.so.0"). The name alone
// decides: a program that ships its own copy of libz.so.1 gets it counted as the
// system's. The list:
//   C library and loader: libc libm libdl librt libpthread libresolv libutil libcrypt
//     libanl libmvec libnsl, ld-linux*, ld64.so, ld-musl*, the vDSO (linux-vdso,
//     linux-gate)
//   C++ and GCC runtimes: libstdc++ libgcc_s libatomic libgomp
//   allocators: libjemalloc libtcmalloc* libmimalloc*
//   crypto and TLS: libcrypto libssl libgnutls libnettle libhogweed libgmp libgcrypt
//   compression: libz libzstd liblzma libbz2 liblz4 libsnappy libbrotli*
//   regex, FFI, parsing: libpcre* libonig libffi libxml2 libyaml libexpat libicu*
bool isSystemLibrary(std::string_view moduleBase);

}  // namespace vesk::probe
