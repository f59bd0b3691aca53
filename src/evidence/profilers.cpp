/*
 * Works out which runtime a process uses and collects profiles of it into a directory, with the
 * file names built by profilePath and errors written next to them as .err files. DetectLang looks
 * at configured targets, Go markers in the executable, launcher names and mapped libraries, in
 * that order. For Go, CollectGo first fetches the pprof endpoints through fetch, which is pinned
 * to the address that pprofEndpoint checked, and falls back to perf sampling when no fetch
 * succeeds or no URL is configured. The perf path records with perf, converts the recording to
 * script text, folds it with foldPerfScript and draws a flame graph with the FlameGraph scripts or
 * with the built-in renderer. Python processes are handled with py-spy dumps and recordings.
 */
#include "evidence/profilers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/curl.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "evidence/files.h"
#include "evidence/pprof.h"
#include "evidence/pprof_source.h"
#include "procfs/read.h"

namespace vesk::evidence {

namespace {

// scanGoMarkers reads at most this many bytes of an executable, 64 MiB.
constexpr size_t kScanLimit = 64u << 20;
// Longer perf script lines are cut to 64 KiB before they are parsed.
constexpr size_t kMaxPerfLine = 64 * 1024;

// The markers are assembled at run time so that this program's own image does not
// carry them and look like a Go executable to the scan.
const std::string& markerPclntab() {
  static const std::string s = std::string(".gopcln") + "tab";
  return s;
}
const std::string& markerBuildID() {
  static const std::string s = std::string("go.bui") + "ldid";
  return s;
}

// Empty paths are refused; stat follows symbolic links, so /proc/<pid>/exe is judged by the file
// it opens.
bool isRegular(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Trailing slashes are dropped except for a lone "/": "/usr/bin/java/" gives "java", "/" stays
// "/", and a name without a slash is returned whole.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return std::string(p);
}

// The launchers that start a JVM in their own process: the JDK's, and the daemon
// launcher of Commons Daemon that packaged servlet containers use.
bool isJvmLauncher(const std::string& base) {
  return base == "java" || base == "javaw" || base == "jsvc";
}

// Whether a mapping of /proc/<pid>/maps text is a file named libjvm.so.
bool mapsLibjvm(std::string_view maps) {
  // Each mapped path ends a line, so matching "/libjvm.so" followed by a newline (or by "
  // (deleted)" and a newline) finds it anywhere, and the last check covers a final line without a
  // newline; "libjvm.so.1" does not match.
  for (std::string_view tail : {"/libjvm.so\n", "/libjvm.so (deleted)\n"})
    if (maps.find(tail) != std::string_view::npos) return true;
  return maps.size() >= 10 && maps.substr(maps.size() - 10) == "/libjvm.so";
}

// Both markers are 10 bytes long.
constexpr size_t kMarkerLen = 10;

// Carried from one chunk to the next so that a marker across the seam is found.
constexpr size_t kChunk = 1u << 20;
// 9 bytes: a marker that starts in the last 9 bytes of one read is completed by the next read, and
// no whole 10-byte marker fits in the carry, so none is seen twice.
constexpr size_t kCarry = kMarkerLen - 1;

// The loaded libcurl function table; fetch calls base::LoadCurl before using it.
const base::Curl& cu() { return base::LoadedCurl(); }

// Collects the response body up to max bytes; tooLarge records that appendBody refused data, so
// fetch can report the size instead of curl's write error.
struct Body {
  std::string bytes;
  size_t max = 0;
  bool tooLarge = false;
};

// Stops the transfer (by taking nothing) once the body would pass its bound.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  Body* b = static_cast<Body*>(user);
  const size_t n = size * count;
  // The check comes before the append, so bytes never grows past max.
  if (b->bytes.size() + n > b->max) {
    b->tooLarge = true;
    return 0;
  }
  b->bytes.append(data, n);
  return n;
}

// dir "/out", pid 42 and "cpu.pb.gz" give "/out/go-42-cpu.pb.gz".
std::string profilePath(const std::string& dir, int64_t pid, const std::string& suffix) {
  return dir + "/go-" + itoa(pid) + "-" + suffix;
}

}  // namespace

// Puts a backslash before each $ or ` of base::quote's output, except at its first and last
// position, for the command line that collectPerfFlame passes to RunBash.
std::string bashQuote(const std::string& s) {
  std::string q = base::quote(s);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if ((q[i] == '$' || q[i] == '`') && i > 0 && i + 1 < q.size()) out += '\\';
    out += q[i];
  }
  return out;
}

// The first rule that matches decides, so a configured target wins over every detection and
// returns its pprof URL with "go". An empty key is skipped because every command line contains the
// empty string.
LangResult DetectLang(int64_t pid, const std::map<std::string, std::string>& targets,
                      const std::string& procRoot) {
  const std::string cmdline = procfs::readCmdline(pid, procRoot);
  const std::string comm = procfs::readComm(pid, procRoot);
  const std::string exeLink = procRoot + "/" + itoa(pid) + "/exe";
  const std::string exe = procfs::readlink(exeLink);
  for (const auto& [key, url] : targets) {
    if (key.empty()) continue;
    if (key == comm || base::contains(cmdline, key)) return {"go", url};
  }
  // The link itself opens the running executable, also when the file it names was
  // replaced or removed since (an upgrade) or lies in another mount namespace.
  if (hasGopclntab(exeLink)) return {"go", ""};
  // The first word of the command line as the procfs reader gives it; a command line without a
  // space is taken whole.
  std::string first = cmdline.substr(0, cmdline.find(' '));
  if (isJvmLauncher(baseName(exe)) || isJvmLauncher(baseName(first))) return {"java", ""};
  if (baseName(exe) == "node" || baseName(exe) == "nodejs" ||
      procfs::mapsNames(pid, procRoot, "libnode.so"))
    return {"node", ""};
  // The match ignores case, so "python3" or "Python" both count.
  if (base::contains(base::toLower(baseName(exe)), "python") ||
      base::contains(base::toLower(baseName(first)), "python"))
    return {"python", ""};
  // A JVM started by a launcher of its own (an application's native binary).
  if (auto maps = procfs::readText(procfs::pidPath(procRoot, pid, "maps"));
      maps && mapsLibjvm(*maps))
    return {"java", ""};
  return {"native", ""};
}

// True when either marker occurs anywhere in data; data shorter than a marker never matches.
bool containsGoMarkers(std::string_view data) {
  const std::string& a = markerPclntab();
  const std::string& b = markerBuildID();
  const char* p = data.data();
  const size_t n = data.size();
  if (n < kMarkerLen) return false;
  auto at = [&](size_t i) {
    return std::memcmp(p + i, a.data(), kMarkerLen) == 0 ||
           std::memcmp(p + i, b.data(), kMarkerLen) == 0;
  };
  size_t i = 0;
#if defined(__SSE2__)
  // One pass for both markers: 16 window starts at a time are tested for the first
  // and the last byte of either marker; only those candidates are compared in full.
  const __m128i a0 = _mm_set1_epi8(a[0]), aN = _mm_set1_epi8(a[kMarkerLen - 1]);
  const __m128i b0 = _mm_set1_epi8(b[0]), bN = _mm_set1_epi8(b[kMarkerLen - 1]);
  // The bound keeps the second load, at i + 9, inside data: with n = 25 one block runs, covering
  // every window start from 0 to 15, and the scalar loop below has nothing left to do.
  for (; i + 16 + kMarkerLen - 1 <= n; i += 16) {
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kMarkerLen - 1));
    __m128i hitA = _mm_and_si128(_mm_cmpeq_epi8(first, a0), _mm_cmpeq_epi8(last, aN));
    __m128i hitB = _mm_and_si128(_mm_cmpeq_epi8(first, b0), _mm_cmpeq_epi8(last, bN));
    // Bit k is set when window start i + k has the first and last byte of a marker; __builtin_ctz
    // takes the lowest such start, and mask &= mask - 1 clears it before the next candidate.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hitA, hitB)));
    while (mask != 0) {
      if (at(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  // Checks the window starts the blocks did not reach, and every start when SSE2 is not available.
  for (; i + kMarkerLen <= n; ++i) {
    if ((p[i] == a[0] || p[i] == b[0]) && at(i)) return true;
  }
  return false;
}

bool scanGoMarkers(const std::string& path) {
  if (path.empty()) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat check below then refuses anything
  // that is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The first min(size, 64 MiB) bytes, read in one sequential pass through a small
  // buffer: no 64 MiB allocation when memory is already short.
  const size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), kScanLimit);
  // kCarry + kChunk bytes: the carried tail sits in front of each new read of up to one chunk.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kCarry + kChunk]);
  if (!buf) {
    ::close(fd);
    return false;
  }
  size_t total = 0, carried = 0;
  bool found = false;
  // EINTR repeats the read; end of file or any other error ends the scan with what was found so
  // far. total counts only newly read bytes, so at most want bytes of the file are scanned.
  while (total < want && !found) {
    ssize_t n = ::read(fd, buf.get() + carried, std::min(kChunk, want - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    size_t have = carried + static_cast<size_t>(n);
    found = containsGoMarkers(std::string_view(buf.get(), have));
    carried = std::min(have, kCarry);
    std::memmove(buf.get(), buf.get() + have - carried, carried);
  }
  ::close(fd);
  return found;
}

bool hasGopclntab(const std::string& path) {
  if (!isRegular(path)) return false;
  // readelf -SW lists the section headers; the .go.buildinfo name is assembled at run time for the
  // same reason as the markers. The byte scan is used only when readelf cannot be found.
  if (command::look("readelf")) {
    command::RunResult r = command::RunRC(command::seconds(5), "readelf", {"-SW", path});
    return base::contains(r.text, markerPclntab()) ||
           base::contains(r.text, std::string(".go.build") + "info");
  }
  return scanGoMarkers(path);
}

// Each call loads curl if needed and uses a fresh easy handle, which is cleaned up before
// returning. Only a 200 reply yields the body; a redirect status and every other status become
// errors, the latter with the first 200 bytes of the body.
Reply fetch(const std::string& url, command::Millis timeout, const std::string& pin,
            size_t maxBytes) {
  if (auto lib = base::LoadCurl(); !lib) {
    return Reply::Fail(base::sprintf("Get %s: %s", base::quote(url), lib.error()));
  }
  CURL* h = cu().easy_init();
  if (!h) {
    return Reply::Fail(base::sprintf("Get %s: cannot create an HTTP client", base::quote(url)));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body;
  body.max = maxBytes;
  struct curl_slist* resolve = pin.empty() ? nullptr : cu().slist_append(nullptr, pin.c_str());
  cu().easy_setopt(h, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps curl from using signals for its timeouts, so fetch can run on any thread.
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Proxies from the environment are ignored, so the connection goes to the pinned, checked
  // address and not to a proxy.
  cu().easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A timeout of zero or less becomes 1 ms, since zero would mean no timeout to curl.
  cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  // A redirect could lead anywhere the daemon can reach, also to services that
  // trust requests from this host; it is an error reply instead.
  cu().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Lets curl refuse a reply up front when its announced size exceeds maxBytes; appendBody bounds
  // replies whose size is not announced.
  cu().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  if (resolve) cu().easy_setopt(h, CURLOPT_RESOLVE, resolve);
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  cu().easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  cu().easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = cu().easy_perform(h);
  long status = 0;
  // The status is read before easy_cleanup invalidates the handle.
  cu().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  cu().easy_cleanup(h);
  if (resolve) cu().slist_free_all(resolve);
  // Checked before rc, because a body refused by appendBody also ends the transfer with a write
  // error.
  if (body.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Reply::Fail(base::sprintf("Get %s: profile larger than %d MiB", base::quote(url),
                                     static_cast<int64_t>(maxBytes >> 20)));
  }
  if (rc != CURLE_OK) {
    // A transfer cut short (also after the headers) is a failure: a partial profile
    // is not evidence.
    std::string msg = errbuf[0] ? errbuf : cu().easy_strerror(rc);
    return Reply::Fail(base::sprintf("Get %s: %s", base::quote(url), msg));
  }
  if (status == 200) return Reply(std::move(body.bytes));
  if (status >= 300 && status < 400) {
    return Reply::Fail(
        base::sprintf("HTTP %d: redirects are not followed", static_cast<int64_t>(status)));
  }
  return Reply::Fail(
      base::sprintf("HTTP %d: %s", static_cast<int64_t>(status), body.bytes.substr(0, 200)));
}

void renderPprofSVG(const std::string& profilePath, const std::string& svgPath) {
  // Nothing is drawn without the go tool; when the tool fails, its output is kept in svgPath.err.
  if (!command::look("go")) return;
  command::RunResult r = command::RunRC(command::seconds(30), "go",
                                        {"tool", "pprof", "-svg", "-output", svgPath, profilePath});
  if (r.code != 0) (void)base::writeFileWhole(svgPath + ".err", r.text);
}

// Returns false when the bytes do not parse or the profile has no stacks. A sampleType the profile
// lacks falls back to the last sample type, and a unit of "count" is shown as "samples".
bool renderProfileFlame(std::string_view profileBytes, const std::string& sampleType,
                        const std::string& title, const std::string& svgPath,
                        const std::string& foldedPath) {
  Result<Profile> profile = ParseProfile(profileBytes);
  if (!profile) return false;
  int index = profile->valueIndex(sampleType);
  if (index < 0) index = static_cast<int>(profile->sampleTypes.size()) - 1;
  FoldedStacks stacks = foldProfile(*profile, index);
  if (stacks.empty()) return false;
  // The console draws its interactive flame graph from this text.
  if (!foldedPath.empty()) (void)base::writeFileWhole(foldedPath, stacks.text());
  FlameGraphOptions opt;
  opt.title = title;
  opt.unit = index >= 0 ? profile->sampleTypes[static_cast<size_t>(index)].unit : "samples";
  if (opt.unit == "count") opt.unit = "samples";
  return base::writeFileWhole(svgPath, RenderFlameGraph(stacks, opt)).ok();
}

// Folds perf script output: header lines start in column 0, frames are indented, and a blank line
// or the next header ends a sample. Each sample is added with count 1 as command name followed by
// its frames, root first.
FoldedStacks foldPerfScript(std::istream& in) {
  FoldedStacks out;
  std::string line, comm;
  std::vector<std::string> leafFirst;
  // A sample with a command name but no frames is still added, as a stack that holds only the
  // name.
  auto flush = [&] {
    if (comm.empty() && leafFirst.empty()) return;
    std::vector<std::string_view> rootFirst{comm};
    for (auto it = leafFirst.rbegin(); it != leafFirst.rend(); ++it) rootFirst.push_back(*it);
    out.add(rootFirst, 1);
    comm.clear();
    leafFirst.clear();
  };
  bool inSample = false;
  while (std::getline(in, line)) {
    if (line.size() > kMaxPerfLine) line.resize(kMaxPerfLine);
    std::string_view t = base::trim(line);
    if (t.empty()) {
      if (inSample) flush();
      inSample = false;
      continue;
    }
    // Comment lines are tested on the trimmed text, so an indented '#' line is skipped as well.
    if (t.front() == '#') continue;
    // Indentation is judged on the untrimmed line, since trimming removes exactly the blanks that
    // mark a frame.
    if (line.front() != ' ' && line.front() != '\t') {
      // A sample header: "<comm> <pid>[/<tid>] [<cpu>] <time>: <period> <event>:".
      if (inSample) flush();
      inSample = true;
      std::string_view head = t;
      size_t cut = head.find_first_of(" \t");
      // A command name may hold blanks: it ends before the first field of digits.
      std::vector<std::string_view> f;
      base::fieldsOf(head, f);
      comm.clear();
      for (std::string_view w : f) {
        int64_t v = 0;
        // The first word is always taken; later words are added until one starts with an integer:
        // in "my app 123/124 ..." the words "my" and "app" form the name and "123" ends it.
        if (!comm.empty() && base::parseInt(w.substr(0, w.find('/')), v)) break;
        if (!comm.empty()) comm += ' ';
        comm += w;
      }
      if (comm.empty()) comm = std::string(head.substr(0, cut));
      continue;
    }
    if (!inSample) continue;
    // A frame: "<address> <symbol>[+0x<offset>] (<object>)".
    std::vector<std::string_view> f;
    base::fieldsOf(t, f);
    if (f.size() < 2) continue;
    // The symbol text starts at the second field, so a symbol containing blanks stays whole; the
    // last " (" marks the object.
    std::string_view rest = t.substr(static_cast<size_t>(f[1].data() - t.data()));
    size_t obj = rest.rfind(" (");
    std::string_view sym = obj == std::string_view::npos ? rest : rest.substr(0, obj);
    // "do_work+0x5a" becomes "do_work".
    if (size_t plus = sym.rfind("+0x"); plus != std::string_view::npos) sym = sym.substr(0, plus);
    // "[unknown] (/usr/lib/x.so)" becomes the frame "[x.so]".
    if (sym == "[unknown]" && obj != std::string_view::npos) {
      // Keep the object's base name, which says at least where the code lies.
      std::string_view o = rest.substr(obj + 2);
      if (!o.empty() && o.back() == ')') o.remove_suffix(1);
      leafFirst.push_back("[" + baseName(o) + "]");
      continue;
    }
    leafFirst.emplace_back(sym);
  }
  if (inSample) flush();
  return out;
}

// The -cum text is written only when the tool exits with 0; otherwise no file is left.
void renderPprofText(const std::string& profilePath, const std::string& textPath) {
  if (!command::look("go")) return;
  command::RunResult r =
      command::RunRC(command::seconds(20), "go", {"tool", "pprof", "-text", "-cum", profilePath});
  if (r.code == 0) (void)base::writeFileWhole(textPath, r.text);
}

// Returns true when at least one fetch succeeded. A refused endpoint writes cpu.err and fetches
// nothing, so CollectGo falls back to perf.
bool collectPprof(const std::string& dir, int64_t pid, const std::string& baseURL, int64_t secs,
                  const std::string& procRoot) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  bool any = false;

  std::string cpuURL = base::sprintf("%s/profile?seconds=%d", base, secs);
  Result<PprofEndpoint> endpoint = pprofEndpoint(pid, base, procRoot);
  if (!endpoint) {
    (void)base::writeFileWhole(
        profilePath(dir, pid, "cpu.err"),
        base::sprintf("GET %s\nnot fetched: %s\n", cpuURL, endpoint.error()));
    return false;
  }
  // Every request uses the same pin, the one derived from the base URL's host and port.
  auto get = [pin = endpoint->pin()](const std::string& url, command::Millis timeout) {
    return fetch(url, timeout, pin);
  };
  // The server holds the CPU request for secs seconds before it answers, hence secs plus 10 s.
  Reply cpu = get(cpuURL, command::seconds(static_cast<double>(secs + 10)));
  if (cpu.ok()) {
    any = true;
    std::string pb = profilePath(dir, pid, "cpu.pb.gz");
    (void)base::writeFileWhole(pb, cpu.value());
    renderPprofSVG(pb, profilePath(dir, pid, "cpu.svg"));
    renderProfileFlame(cpu.value(), "samples", base::sprintf("PID %d CPU", pid),
                       profilePath(dir, pid, "cpu-flame.svg"), profilePath(dir, pid, "cpu.folded"));
  } else {
    (void)base::writeFileWhole(profilePath(dir, pid, "cpu.err"),
                               base::sprintf("GET %s\n%s\n", cpuURL, cpu.error()));
  }

  // debug=2 returns the goroutine stacks as text, which is stored unchanged.
  std::string grURL = base + "/goroutine?debug=2";
  Reply gr = get(grURL, command::seconds(10));
  if (gr.ok()) {
    any = true;
    (void)base::writeFileWhole(profilePath(dir, pid, "goroutine.txt"), gr.value());
  } else {
    (void)base::writeFileWhole(profilePath(dir, pid, "goroutine.txt.err"),
                               base::sprintf("GET %s\n%s\n", grURL, gr.error()));
  }

  // The heap profile gets a flame graph of in-use space and an SVG, allocs gets an SVG, and the
  // others get a text listing; a failed fetch leaves only a .err file without the reason.
  for (const std::string name : {"heap", "mutex", "block", "allocs", "threadcreate"}) {
    Reply p = get(base + "/" + name, command::seconds(15));
    std::string pb = profilePath(dir, pid, name + ".pb.gz");
    if (!p.ok()) {
      (void)base::writeFileWhole(pb + ".err", "fetch failed\n");
      continue;
    }
    any = true;
    (void)base::writeFileWhole(pb, p.value());
    if (name == "heap")
      renderProfileFlame(p.value(), "inuse_space", base::sprintf("PID %d heap in use", pid),
                         profilePath(dir, pid, "heap-flame.svg"),
                         profilePath(dir, pid, "heap.folded"));
    if (name == "heap" || name == "allocs")
      renderPprofSVG(pb, profilePath(dir, pid, name + ".svg"));
    else
      renderPprofText(pb, profilePath(dir, pid, name + ".txt"));
  }
  return any;
}

namespace {

// perf's working files for one suspect: the recording, the script text and a build-id
// directory of its own (so that perf copies no binary into the home's build-id
// cache). All of them are removed when the guard goes, on every way out.
class PerfScratch {
 public:
  // When mkdtemp fails, buildIds_ stays empty and global() adds no --buildid-dir.
  PerfScratch(const std::string& dir, const std::string& id)
      : data_(dir + "/perf-" + id + ".data"), script_(dir + "/perf-" + id + ".script") {
    std::string tmpl = dir + "/perf-" + id + ".buildid-XXXXXX";
    if (::mkdtemp(tmpl.data())) buildIds_ = tmpl;
  }
  ~PerfScratch() {
    ::unlink(data_.c_str());
    ::unlink((data_ + ".old").c_str());  // left by perf when an earlier attempt wrote a file
    ::unlink(script_.c_str());
    if (!buildIds_.empty()) (void)base::removeAll(buildIds_);  // nothing to report it to
  }
  PerfScratch(const PerfScratch&) = delete;
  PerfScratch& operator=(const PerfScratch&) = delete;

  const std::string& data() const { return data_; }
  const std::string& script() const { return script_; }
  // perf's arguments before the subcommand. Without a directory of its own perf
  // still writes no cache (record runs with --no-buildid-cache).
  command::Args global() const {
    if (buildIds_.empty()) return {};
    return {"--buildid-dir", buildIds_};
  }

 private:
  std::string data_, script_, buildIds_;
};

}  // namespace

// Samples the process at 99 Hz for secs seconds: perf record attaches to pid, and the sleep child
// it runs ends the recording. A failure with "dwarf" is retried once with frame pointers. The
// result is true only when a non-empty regular SVG exists at the end, so a failed perl pipeline
// also gives false.
bool collectPerfFlame(const std::string& dir, int64_t pid, int64_t secs, const std::string& mode,
                      const std::string& flameGraphDir) {
  const std::string id = itoa(pid);
  const std::string errName = "perf-" + id + ".err";
  if (!command::look("perf")) {
    (void)writeFile(dir, errName, "[unavailable] perf not installed\n");
    return false;
  }
  PerfScratch scratch(dir, id);
  auto record = [&](const std::string& callGraph) {
    command::Args args = scratch.global();
    args.insert(args.end(),
                {"record", "--no-buildid-cache", "-F", "99", "-p", id, "-g", "--call-graph",
                 callGraph, "-o", scratch.data(), "--", "sleep", itoa(secs)});
    return command::RunRC(command::seconds(static_cast<double>(secs + 20)), "perf", args);
  };
  command::RunResult rec = record(mode);
  if (rec.code != 0 && mode == "dwarf") rec = record("fp");
  if (rec.code != 0) {
    (void)writeFile(dir, errName, "perf record failed\n");
    return false;
  }
  command::Args scriptArgs = scratch.global();
  scriptArgs.insert(scriptArgs.end(), {"script", "-i", scratch.data()});
  command::RunResult script =
      command::RunToFile(command::seconds(60), "perf", scriptArgs, scratch.script());
  // The script text is folded below even when perf script exits with another non-zero code.
  if (script.code == -1) return false;

  const std::string collapse = flameGraphDir + "/stackcollapse-perf.pl";
  const std::string flame = flameGraphDir + "/flamegraph.pl";
  const std::string svg = profilePath(dir, pid, "perf-flame.svg");
  const std::string title = base::sprintf("PID %d CPU", pid);
  // Folded here whichever way the SVG is drawn: the console draws from this text.
  FoldedStacks stacks;
  {
    std::ifstream in(scratch.script());
    stacks = foldPerfScript(in);
  }
  if (!stacks.empty()) (void)writeFile(dir, "perf-" + id + ".folded", stacks.text());
  // Both FlameGraph scripts must exist; otherwise the built-in renderer draws the folded stacks,
  // and an empty profile is reported in the .err file.
  if (fileExists(collapse) && fileExists(flame)) {
    command::RunBash(command::seconds(35),
                     base::sprintf("perl %s < %s | perl %s --title %s > %s", bashQuote(collapse),
                                   bashQuote(scratch.script()), bashQuote(flame), bashQuote(title),
                                   bashQuote(svg)));
  } else {
    // Without the FlameGraph scripts the folded samples are drawn here.
    if (stacks.empty()) {
      (void)writeFile(dir, errName, "perf recorded no stacks\n");
      return false;
    }
    FlameGraphOptions opt;
    opt.title = title;
    if (Status e = base::writeFileWhole(svg, RenderFlameGraph(stacks, opt)); !e.ok()) {
      (void)writeFile(dir, errName, "write flame graph: " + e.error() + "\n");
      return false;
    }
  }
  struct stat st {};
  return ::stat(svg.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool CollectGo(const std::string& dir, int64_t pid, const std::string& baseURL,
               int64_t profileSeconds, int64_t perfSeconds, const std::string& flameGraphDir,
               const std::string& procRoot) {
  // An empty baseURL, or a pprof attempt in which nothing was fetched, leads to perf sampling with
  // DWARF call graphs.
  if (!baseURL.empty() && collectPprof(dir, pid, baseURL, profileSeconds, procRoot)) return true;
  return collectPerfFlame(dir, pid, perfSeconds, "dwarf", flameGraphDir);
}

Status CollectPyDump(const std::string& dir, int64_t pid) {
  const std::string id = itoa(pid);
  command::RunResult a = command::RunRC(command::seconds(10), "py-spy", {"dump", "--pid", id});
  std::string content;
  // When the normal dump fails, a nonblocking dump is tried as well, and both outputs and their
  // exit codes are written to the same file.
  if (a.code == 0) {
    content = a.text;
  } else {
    command::RunResult b =
        command::RunRC(command::seconds(10), "py-spy", {"dump", "--pid", id, "--nonblocking"});
    content = base::sprintf("=== normal mode (rc=%d) ===\n%s\n=== nonblocking (rc=%d) ===\n%s",
                            a.code, a.text, b.code, b.text);
  }
  return writeFile(dir, "pyspy-dump-" + id + ".txt", content);
}

// py-spy writes the SVG itself; its output is kept in a .log file only on failure, and the timeout
// leaves 15 s beyond the recording.
Status CollectPyFlame(const std::string& dir, int64_t pid, int64_t secs) {
  const std::string id = itoa(pid);
  command::RunResult r =
      command::RunRC(command::seconds(static_cast<double>(secs + 15)), "py-spy",
                     {"record", "--pid", id, "--duration", itoa(secs), "--rate", "100", "--format",
                      "flamegraph", "--output", dir + "/pyspy-flame-" + id + ".svg"});
  if (r.code == 0) return Status::Ok();
  return writeFile(dir, "pyspy-flame-" + id + ".log", r.text);
}

}  // namespace vesk::evidence
