#include "probe/names.h"

// libiberty declares basename itself unless told that libc does.
#define HAVE_DECL_BASENAME 1
#include <demangle.h>

#include <csetjmp>
#include <cstring>

namespace vesk::probe {

namespace {

struct DemangleSink {
  char out[kMaxName + 1];
  size_t len = 0;
  bool full = false;
  std::jmp_buf stop;
};

// The demangler writes through this callback in pieces and allocates nothing of its
// own on the heap, so leaving it by longjmp once the name is long enough is safe.
void collect(const char* piece, size_t n, void* arg) {
  auto* s = static_cast<DemangleSink*>(arg);
  const size_t room = kMaxName - s->len;
  const size_t take = n < room ? n : room;
  std::memcpy(s->out + s->len, piece, take);
  s->len += take;
  if (take < n) {
    s->full = true;
    std::longjmp(s->stop, 1);
  }
}

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string printableName(std::string_view s) {
  if (s.size() <= kMaxName) return escaped(s);
  return escaped(s.substr(0, kMaxName)) + "...";
}

std::string boundedDemangle(std::string_view name) {
  if (name.size() < 2 || name[0] != '_' || name[1] != 'Z' || name.size() > kMaxMangledName)
    return printableName(name);
  std::string mangled(name);  // NUL-terminated for the demangler
  // static: the sink is large, and the probe is single-threaded.
  static DemangleSink sink;
  sink.len = 0;
  sink.full = false;
  int ok = 0;
  if (setjmp(sink.stop) == 0) {
    ok = cplus_demangle_v3_callback(mangled.c_str(), DMGL_PARAMS | DMGL_ANSI, collect, &sink);
  } else {
    ok = 1;  // stopped at the limit
  }
  if (ok == 0 || sink.len == 0) return printableName(name);
  std::string out = escaped(std::string_view(sink.out, sink.len));
  if (sink.full) out += "...";
  return out;
}

std::string moduleBase(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  size_t so = base.find(".so.");
  if (so != std::string::npos) {
    size_t end = so + 4;
    while (end < base.size() && base[end] >= '0' && base[end] <= '9') ++end;
    if (end > so + 4) base.resize(end);
  }
  return printableName(base);
}

const std::string* NameCache::find(uint64_t key) const {
  auto it = names_.find(key);
  return it == names_.end() ? nullptr : &it->second;
}

const std::string& NameCache::put(uint64_t key, std::string name) {
  const size_t cost = sizeof key + name.size() + 32;
  if (bytes_ + cost > max_) {
    names_.clear();
    bytes_ = 0;
  }
  bytes_ += cost;
  return names_.insert_or_assign(key, std::move(name)).first->second;
}

}  // namespace vesk::probe
