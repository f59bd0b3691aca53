/*
 * Decodes pprof protocol buffer profiles, gzip-compressed or plain, with a small wire reader and a
 * field walker instead of generated code. It then answers questions about a profile: the frames of
 * a sample, whether a function belongs to the Go runtime, which program function to charge, and
 * the folded stacks for flame graphs. ParseProfile first keeps string-table indexes and resolves
 * them only after the whole message is read, since the table may come after the entries that use
 * it. Locations and functions are stored by id, which sampleFrames looks up.
 */
#include "evidence/pprof.h"

#include <zlib.h>

#include <algorithm>
#include <map>

#include "base/fs.h"

namespace vesk::evidence {

namespace {

// A reader of the protocol buffer wire format: varints, fixed 32/64-bit values and
// length-delimited fields. Groups (wire types 3 and 4) are not used by the profile
// format and are an error.
class Wire {
 public:
  // Reads the view in place, so the data must outlive the reader and every view it hands out.
  explicit Wire(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}
  // A failed reader reports done, so walking loops stop at the first error.
  bool done() const { return p_ >= end_ || failed_; }
  bool failed() const { return failed_; }

  // Reads up to ten bytes of seven bits each, low bits first. Running out of data mid-varint, or
  // still seeing a continuation bit after the tenth byte, fails. Example: bytes 0x96 0x01 give
  // 0x16 | 1 << 7 = 150.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return fail();
      uint8_t b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return fail();
  }
  // The next field's number and wire type.
  bool tag(uint32_t& field, uint32_t& wireType) {
    uint64_t t = 0;
    if (!varint(t)) return false;
    // The low three bits are the wire type and the rest the field number; field 0 is invalid and
    // fails.
    field = static_cast<uint32_t>(t >> 3);
    wireType = static_cast<uint32_t>(t & 7);
    return field != 0 || fail();
  }
  bool bytes(std::string_view& out) {
    uint64_t n = 0;
    if (!varint(n)) return false;
    // A length beyond the remaining data fails instead of reading past the end; out points into
    // the input without a copy.
    if (n > static_cast<uint64_t>(end_ - p_)) return fail();
    out = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  bool skip(uint32_t wireType) {
    uint64_t v = 0;
    std::string_view s;
    // Wire types 3, 4, 6 and 7 cannot be skipped and fail.
    switch (wireType) {
      case 0:
        return varint(v);
      case 1:
        return advance(8);
      case 2:
        return bytes(s);
      case 5:
        return advance(4);
      default:
        return fail();
    }
  }
  // A scalar field that may be packed (wire type 2) or not (wire type 0).
  template <class T>
  bool repeated(uint32_t wireType, std::vector<T>& out) {
    uint64_t v = 0;
    if (wireType == 0) {
      if (!varint(v)) return false;
      out.push_back(static_cast<T>(v));
      return true;
    }
    // Packed values are read by a nested reader over the length-delimited bytes, and a bad varint
    // inside fails this reader as well. Each value is narrowed to T by static_cast.
    if (wireType != 2) return fail();
    std::string_view packed;
    if (!bytes(packed)) return false;
    Wire w(packed);
    while (!w.done()) {
      if (!w.varint(v)) return fail();
      out.push_back(static_cast<T>(v));
    }
    return true;
  }
  // Sets the sticky failure flag and returns false, so callers can write return fail().
  bool fail() {
    failed_ = true;
    return false;
  }

 private:
  bool advance(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return fail();
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
  bool failed_ = false;
};

// Walks the fields of one message: fn(field, wireType, wire) must consume the field
// and return false on a malformed one; unknown fields are skipped by returning skip.
template <class F>
bool fields(std::string_view msg, F fn) {
  // Stops at the first bad tag or failed callback. It also fails when a callback returned true
  // after a read had left the reader flagged.
  Wire w(msg);
  while (!w.done()) {
    uint32_t field = 0, type = 0;
    if (!w.tag(field, type)) return false;
    if (!fn(field, type, w)) return false;
  }
  return !w.failed();
}

// Scalar fields here must be varints; fixed-width encodings fail.
bool scalar(Wire& w, uint32_t type, uint64_t& v) { return type == 0 ? w.varint(v) : w.fail(); }

// A function entry whose name and file are still string-table indexes.
struct RawFunction {
  uint64_t id = 0, name = 0, file = 0;
};

}  // namespace

// Index of the first sample type with this name, or -1 when there is none.
int Profile::valueIndex(std::string_view type) const {
  for (size_t i = 0; i < sampleTypes.size(); ++i)
    if (sampleTypes[i].type == type) return static_cast<int>(i);
  return -1;
}

Result<std::string> inflateProfile(std::string_view data, size_t maxBytes) {
  // Input that does not start with the gzip magic bytes is returned unchanged, as an already
  // uncompressed profile.
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 0x1f ||
      static_cast<uint8_t>(data[1]) != 0x8b)
    return std::string(data);
  z_stream z{};
  // Window bits 15 + 16 make zlib expect a gzip header.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Result<std::string>::Fail("inflateInit2 failed");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    size_t got = sizeof buf - z.avail_out;
    // Output arrives 64 KiB at a time, and the call fails as soon as the total would pass
    // maxBytes.
    if (out.size() + got > maxBytes) {
      inflateEnd(&z);
      return Result<std::string>::Fail("profile larger than the limit when decompressed");
    }
    out.append(buf, got);
    // No output, all input used and the stream not ended means the data stopped early; the check
    // after the loop reports it.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      rc = Z_BUF_ERROR;  // truncated stream
      break;
    }
  }
  inflateEnd(&z);
  // Anything short of Z_STREAM_END fails, with zlib's message when it set one.
  if (rc != Z_STREAM_END)
    return Result<std::string>::Fail(std::string("gzip: ") + (z.msg ? z.msg : "truncated data"));
  return out;
}

Result<Profile> ParseProfile(std::string_view data) {
  Result<std::string> raw = inflateProfile(data);
  if (!raw) return Result<Profile>::Fail(raw.error());
  Profile p;
  std::vector<std::string> strings;
  std::vector<std::pair<uint64_t, uint64_t>> types;  // string indexes
  std::vector<RawFunction> funcs;

  // Every repeated top-level entry is capped at kMaxProfileEntries, checked before adding.
  // Exceeding the cap fails the whole parse as malformed.
  bool ok = fields(*raw, [&](uint32_t field, uint32_t type, Wire& w) {
    std::string_view msg;
    switch (field) {
      case 1: {  // sample_type
        // Only string indexes are kept here; the names are filled in after the walk.
        if (type != 2 || !w.bytes(msg)) return w.fail();
        std::pair<uint64_t, uint64_t> vt{0, 0};
        if (!fields(msg, [&](uint32_t f, uint32_t t, Wire& m) {
              if (f == 1) return scalar(m, t, vt.first);
              if (f == 2) return scalar(m, t, vt.second);
              return m.skip(t);
            }))
          return false;
        types.push_back(vt);
        return true;
      }
      case 2: {  // sample
        if (type != 2 || !w.bytes(msg)) return w.fail();
        PprofSample s;
        if (!fields(msg, [&](uint32_t f, uint32_t t, Wire& m) {
              if (f == 1) return m.repeated(t, s.locationIds);
              if (f == 2) return m.repeated(t, s.values);
              return m.skip(t);
            }))
          return w.fail();
        if (p.samples.size() >= kMaxProfileEntries) return w.fail();
        p.samples.push_back(std::move(s));
        return true;
      }
      case 4: {  // location
        if (type != 2 || !w.bytes(msg)) return w.fail();
        uint64_t id = 0;
        std::vector<PprofLine> lines;
        if (!fields(msg, [&](uint32_t f, uint32_t t, Wire& m) {
              if (f == 1) return scalar(m, t, id);
              if (f != 4) return m.skip(t);
              std::string_view lm;
              if (t != 2 || !m.bytes(lm)) return m.fail();
              PprofLine l;
              uint64_t line = 0;
              // Each Line message gives a function id and a line number, and its other fields are
              // skipped.
              bool good = fields(lm, [&](uint32_t g, uint32_t u, Wire& n) {
                if (g == 1) return scalar(n, u, l.functionId);
                if (g == 2) return scalar(n, u, line);
                return n.skip(u);
              });
              l.line = static_cast<int64_t>(line);
              lines.push_back(l);
              return good;
            }))
          return w.fail();
        if (p.locations.size() >= kMaxProfileEntries) return w.fail();
        // A repeated location id replaces the earlier entry, so the cap counts distinct ids.
        p.locations[id] = std::move(lines);
        return true;
      }
      case 5: {  // function
        if (type != 2 || !w.bytes(msg)) return w.fail();
        RawFunction rf;
        if (!fields(msg, [&](uint32_t f, uint32_t t, Wire& m) {
              if (f == 1) return scalar(m, t, rf.id);
              if (f == 2) return scalar(m, t, rf.name);
              if (f == 4) return scalar(m, t, rf.file);
              return m.skip(t);
            }))
          return w.fail();
        if (funcs.size() >= kMaxProfileEntries) return w.fail();
        funcs.push_back(rf);
        return true;
      }
      case 6:  // string_table
        if (type != 2 || !w.bytes(msg)) return w.fail();
        if (strings.size() >= kMaxProfileEntries) return w.fail();
        // Strings keep table order, so a string index is a position in this vector.
        strings.emplace_back(msg);
        return true;
      case 10: {  // duration_nanos
        uint64_t v = 0;
        if (!scalar(w, type, v)) return false;
        p.durationNanos = static_cast<int64_t>(v);
        return true;
      }
      default:
        return w.skip(type);
    }
  });
  if (!ok) return Result<Profile>::Fail("malformed profile");

  // An index beyond the table gives an empty string instead of failing.
  auto str = [&](uint64_t i) -> std::string {
    return i < strings.size() ? strings[i] : std::string();
  };
  for (const auto& [t, u] : types) p.sampleTypes.push_back({str(t), str(u)});
  // When function ids repeat, the last entry wins.
  for (const RawFunction& f : funcs) p.functions[f.id] = {str(f.name), str(f.file)};
  return p;
}

Result<Profile> ReadProfile(const std::string& path) {
  Result<std::string> data = base::readFile(path);
  if (!data) return Result<Profile>::Fail(data.error());
  return ParseProfile(*data);
}

// The pprof format lists a sample's locations leaf first, and a location with several lines holds
// inlined calls; all lines are emitted in stored order. Unknown location or function ids are
// dropped silently, so a sample can have fewer frames than locations.
std::vector<PprofFrame> sampleFrames(const Profile& profile, const PprofSample& sample) {
  std::vector<PprofFrame> out;
  for (uint64_t id : sample.locationIds) {
    auto loc = profile.locations.find(id);
    if (loc == profile.locations.end()) continue;
    for (const PprofLine& l : loc->second) {
      auto fn = profile.functions.find(l.functionId);
      if (fn == profile.functions.end()) continue;
      out.push_back({fn->second.name, fn->second.file, l.line});
    }
  }
  return out;
}

std::string_view goPackage(std::string_view func) {
  // Type arguments of generic functions may hold paths with dots and slashes.
  std::string_view head = func.substr(0, func.find('['));
  size_t slash = head.rfind('/');
  size_t dot = head.find('.', slash == std::string_view::npos ? 0 : slash + 1);
  if (dot == std::string_view::npos) return {};
  return func.substr(0, dot);
}

bool isGoRuntimeFunc(std::string_view func) {
  std::string_view pkg = goPackage(func);
  // A name without a package counts as runtime, so it is never charged as a program function.
  if (pkg.empty()) return true;
  return pkg == "runtime" || pkg.substr(0, 8) == "runtime/" || pkg == "internal" ||
         pkg.substr(0, 9) == "internal/";
}

Charge chargeProgramFrames(const Profile& profile, int valueIndex) {
  Charge c;
  if (valueIndex < 0) return c;
  struct Sum {
    int64_t value = 0, self = 0;
    std::map<std::pair<std::string_view, int64_t>, int64_t> lines;
  };
  std::map<std::string_view, Sum> byFunc;
  // The keys are views into the profile's strings; the winners are copied into std::string before
  // returning.
  std::map<std::string_view, int64_t> runtimeLeaves;
  for (const PprofSample& s : profile.samples) {
    if (static_cast<size_t>(valueIndex) >= s.values.size()) continue;
    const int64_t v = s.values[static_cast<size_t>(valueIndex)];
    if (v <= 0) continue;
    c.total += v;
    std::vector<PprofFrame> frames = sampleFrames(profile, s);
    auto it = std::find_if(frames.begin(), frames.end(),
                           [](const PprofFrame& f) { return !isGoRuntimeFunc(f.func); });
    if (it == frames.end()) {
      c.runtimeOnly += v;
      // Runtime-only samples compete by leaf function name for hottestRuntime.
      if (!frames.empty()) runtimeLeaves[frames.front().func] += v;
      continue;
    }
    Sum& sum = byFunc[it->func];
    sum.value += v;
    if (it == frames.begin()) sum.self += v;
    sum.lines[{it->file, it->line}] += v;
  }
  for (const auto& [name, v] : runtimeLeaves) {
    if (v > c.hottestRuntimeValue) {
      c.hottestRuntime = std::string(name);
      c.hottestRuntimeValue = v;
    }
  }
  // The largest charge wins, and within it the line with the largest value. On ties the first in
  // map order is kept.
  const std::pair<const std::string_view, Sum>* best = nullptr;
  for (const auto& entry : byFunc)
    if (!best || entry.second.value > best->second.value) best = &entry;
  if (!best) return c;
  c.func = std::string(best->first);
  c.charged = best->second.value;
  c.self = best->second.self;
  int64_t top = -1;
  for (const auto& [pos, v] : best->second.lines) {
    if (v > top) {
      top = v;
      c.file = std::string(pos.first);
      c.line = pos.second;
    }
  }
  return c;
}

// Reverses each sample's frames to root-first order for the folded line and adds the value as it
// is, with no filtering by sign. The names vector is reused across samples.
FoldedStacks foldProfile(const Profile& profile, int valueIndex) {
  FoldedStacks f;
  if (valueIndex < 0) return f;
  std::vector<std::string_view> names;
  for (const PprofSample& s : profile.samples) {
    if (static_cast<size_t>(valueIndex) >= s.values.size()) continue;
    std::vector<PprofFrame> frames = sampleFrames(profile, s);
    names.clear();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) names.push_back(it->func);
    f.add(names, s.values[static_cast<size_t>(valueIndex)]);
  }
  return f;
}

}  // namespace vesk::evidence
