/*
 * Builds the Markdown repair advice for one incident from its meta record, the leak trends of the
 * suspect services and the evidence files in the incident directory. BuildReport writes the header
 * and a verdict, then one section per suspect PID. In each section, goSignals reads the Go
 * evidence files, hypotheses picks root-cause guesses by language and incident type, and steps
 * picks handling steps, keeping only those whose evidence file exists. The report ends with fixed
 * general advice and the file list from listArtifacts. Its only I/O is stat, a directory listing
 * and reading the goroutine dump; a missing file just drops the line that needs it.
 */
#include "repair/report.h"

#include <sys/stat.h>

#include <map>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"

namespace vesk::repair {

namespace {

// stat follows links; a failed stat and a zero-length file both count as absent.
bool fileNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// An empty suffix always matches; a suffix longer than s never does.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A missing key yields an empty string. For lang, that sends the suspect to the generic fallback
// branches.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Picks root-cause hypotheses by language ("go", "java", "python" or anything else, including
// empty) and by whether the incident is about memory. Only the Go lists depend on the gathered
// signals.
std::vector<std::string> hypotheses(const std::string& lang, bool memIncident, const GoSignals& g) {
  if (memIncident) {
    // At 2000 goroutines or more, the goroutine item quotes the count read from the dump (for
    // example 3500); below that, a generic goroutine-leak item is given instead.
    if (lang == "go") {
      return {"全局容器（map/slice）只增不删，或缓存无上限/无淘汰",
              "未关闭资源：`http.Response.Body`、文件、数据库/Redis 连接未 Close，导致缓冲区堆积",
              "大对象或大 slice 预分配后长期持有",
              g.goroutines >= 2000
                  ? base::sprintf("**goroutine 泄漏**：当前约 %d 个 goroutine，可能被 channel "
                                  "阻塞/无退出条件，持有内存不释放",
                                  g.goroutines)
                  : std::string("goroutine 泄漏：被阻塞的 goroutine 持有引用（查看 goroutine "
                                "栈中大量相同阻塞点）"),
              "`sync.Pool` 误用或对象逃逸到堆"};
    }
    if (lang == "java") {
      return {
          "老年代被长期持有的对象占满：静态集合/缓存无上限或无淘汰、`ThreadLocal` 未清理、"
          "监听器/回调只注册不注销",
          "Metaspace 增长：动态生成类（反射代理、脚本引擎、反复创建 ClassLoader）导致类泄漏",
          "堆外内存：`DirectByteBuffer`/Netty 内存池、JNI 分配，或线程过多（每个线程一份栈）",
          "`-Xmx` 高于容器/主机可用内存，堆未满进程已被 OOM killer 盯上"};
    }
    if (lang == "python") {
      return {"对象未释放：全局列表/字典持续累积，或缓存无上限",
              "循环引用 + `__del__` 导致 GC 无法回收", "C 扩展内存未释放"};
    }
    return {"堆分配未释放（malloc/new 无对应 free/delete），或内存碎片"};
  }
  if (lang == "go") {
    std::vector<std::string> h = {"忙循环/自旋：`for {}` 无 `sleep`/阻塞，或重试无退避",
                                  "热点算法：正则回溯、JSON 序列化、加解密、O(n²) 逻辑",
                                  "锁竞争自旋（结合 mutex/block profile）"};
    // The lock-contention item appears only when a mutex or block profile was non-empty, and it
    // comes before the GC item.
    if (g.mutex || g.block) {
      h.push_back("已抓到 mutex/block profile，存在**锁竞争/阻塞**，优先看其中占比最高的调用");
    }
    h.push_back("GC 压力：高频分配导致 GC 频繁占 CPU（结合 allocs profile）");
    return h;
  }
  if (lang == "java") {
    return {"忙循环/自旋：`while (true)` 无等待，或重试无退避",
            "热点算法：正则回溯、序列化/反序列化、加解密、O(n²) 逻辑",
            "GC 压力：堆接近上限，GC 线程占满 CPU（火焰图中 `[jvm] GC Thread#` 很宽）",
            "锁竞争：大量线程 BLOCKED 在同一把锁（jstack 中的 `waiting to lock`）"};
  }
  if (lang == "python") {
    return {"死循环或 CPU 密集计算在 GIL 下独占", "正则回溯 / 大量字符串拼接",
            "频繁小对象分配触发 GC"};
  }
  return {"热点函数为计算密集或自旋（结合 native-bt 的 #0 帧）"};
}

// True only for a regular file in dir, following links; directories and missing names give false.
bool isFile(const std::string& dir, const std::string& name) {
  struct stat st {};
  return ::stat(base::joinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first of the names that is a file in dir, or "".
std::string firstFile(const std::string& dir, std::initializer_list<std::string> names) {
  for (const auto& n : names)
    if (isFile(dir, n)) return n;
  return "";
}

// The handling steps. A step that points at an evidence file is given only when that
// file (or, for a graph, one of the graphs drawn instead of it) is in dir, so the
// advice never sends the operator to a file that was not made.
std::vector<std::string> steps(const std::string& lang, bool memIncident, int64_t pid,
                               const std::string& hotspot, const std::string& dir) {
  // t is the hotspot in backticks, or a generic phrase when none was extracted. Every step that
  // names the hotspot uses t.
  std::string t = hotspot.empty() ? std::string("热点函数") : "`" + hotspot + "`";
  using base::sprintf;
  const std::string id = base::itoa(pid);
  // Go evidence files are named go-<pid>-..., so pid 1234 looks for go-1234-heap.svg and so on.
  const std::string go = "go-" + id + "-";
  std::vector<std::string> out;
  if (memIncident) {
    if (lang == "go") {
      // The first graph that exists wins: heap.svg, otherwise heap-flame.svg, otherwise no graph
      // step.
      if (std::string g = firstFile(dir, {go + "heap.svg", go + "heap-flame.svg"}); !g.empty())
        out.push_back(sprintf("打开 `%s`（inuse_space），定位占用最大的分配点，重点核对 %s", g, t));
      if (isFile(dir, go + "heap.pb.gz"))
        out.push_back(
            sprintf("间隔数分钟再抓一次 heap，做差量：`go tool pprof -base "
                    "go-%d-heap.pb.gz new-heap.pb.gz`，持续增长的即泄漏点",
                    pid));
      if (isFile(dir, go + "goroutine.txt"))
        out.push_back(
            sprintf("检查 `go-%d-goroutine.txt` 是否有大量相同阻塞栈（goroutine 泄漏）", pid));
      // Steps that point at no file are always added, so a Go memory suspect gets at least this
      // step even when dir is empty.
      out.push_back(
          "审查该分配点对象的生命周期：是否入全局容器、是否 defer Close、缓存是否有上限/TTL");
      return out;
    }
    if (lang == "java") {
      if (isFile(dir, "jvm-memory-" + id + ".txt"))
        out.push_back(
            sprintf("查看 `jvm-memory-%d.txt`，确认已满的空间（老年代 / Metaspace / "
                    "class space）与线程数，核对 %s",
                    pid, t));
      if (isFile(dir, "jvm-heap-" + id + ".txt"))
        out.push_back(sprintf("结合 `jvm-heap-%d.txt`（GC.heap_info）确认堆的容量与使用", pid));
      // Unlike the other file checks, a missing class histogram still yields a step: one telling
      // how to get a per-class view.
      if (isFile(dir, "jvm-class-histogram-" + id + ".txt"))
        out.push_back(sprintf(
            "在 `jvm-class-histogram-%d.txt` 中找实例数/字节数最多的类，追查谁持有它们", pid));
      else
        out.push_back(
            "需要按类定位时：打开配置 `collection.java_class_histogram`（遍历整个堆，JVM "
            "会停顿），或在低峰期导出堆快照（`GC.heap_dump`）离线分析");
      out.push_back(
          "老年代满：给缓存/集合加上限与 TTL；Metaspace 满：排查类加载器泄漏，设置 "
          "`-XX:MaxMetaspaceSize`；核对 `-Xmx` 与容器内存限制");
      return out;
    }
    // The Python and generic memory branches point at no evidence file, so their steps are fixed
    // apart from the hotspot text.
    if (lang == "python") {
      return {sprintf("在该服务临时接入 `tracemalloc` 或 `objgraph`，对比两次快照，定位 %s "
                      "附近增长最快的对象",
                      t),
              "检查全局缓存/列表是否无限增长，加上限或改用 LRU",
              "排查循环引用，必要时 `gc.collect()` 并用 `gc.garbage` 观察"};
    }
    return {sprintf("用 valgrind/AddressSanitizer 复跑，定位 %s 附近未释放的分配", t)};
  }
  if (lang == "go") {
    if (std::string g =
            firstFile(dir, {go + "cpu.svg", go + "cpu-flame.svg", go + "perf-flame.svg"});
        !g.empty())
      out.push_back(sprintf("打开 `%s`，找最宽的栈帧，核对 %s 是否为忙循环/热点算法", g, t));
    if (isFile(dir, go + "cpu.pb.gz"))
      out.push_back(sprintf(
          "交互分析：`go tool pprof -http=:0 go-%d-cpu.pb.gz`，看 Top / Source 定位到行", pid));
    // Each existing lock profile is collected, so one step names both files joined by " / ", or
    // just the one found.
    std::vector<std::string> locks;
    for (const std::string& f : {go + "mutex.txt", go + "block.txt"})
      if (isFile(dir, f)) locks.push_back("`" + f + "`");
    if (!locks.empty())
      out.push_back(sprintf("查看 %s 是否存在锁竞争/阻塞", base::join(locks, " / ")));
    out.push_back("若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/降复杂度/并发限流");
    return out;
  }
  if (lang == "java") {
    if (isFile(dir, "java-flame-" + id + ".svg"))
      out.push_back(
          sprintf("打开 `java-flame-%d.svg`（按线程 CPU 时间加权），找最宽的栈，核对 "
                  "%s 是否为忙循环/热点算法",
                  pid, t));
    if (isFile(dir, "jstack-" + id + ".txt"))
      out.push_back(
          sprintf("在 `jstack-%d.txt` 中找执行 %s 的 RUNNABLE 线程看完整调用栈；BLOCKED "
                  "线程多时查 `waiting to lock` 的锁由谁持有",
                  pid, t));
    out.push_back(
        "GC 线程占比高时按内存问题处理；若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/"
        "降复杂度/限流");
    return out;
  }
  if (lang == "python") {
    if (isFile(dir, "pyspy-flame-" + id + ".svg"))
      out.push_back(sprintf("打开 `pyspy-flame-%d.svg`，核对 %s 是否死循环或 CPU 密集", pid, t));
    out.push_back("将热点计算下沉到 C 扩展/numpy 向量化，或用 multiprocessing 绕开 GIL");
    out.push_back("为重复计算加缓存，对入口加限流");
    return out;
  }
  // The fallback for any other language checks for a native backtrace and a perf flame graph
  // (named in the Go style). It words the step for both, either one or neither.
  const bool bt = isFile(dir, "native-bt-" + id + ".txt");
  const bool flame = isFile(dir, go + "perf-flame.svg");
  if (bt && flame)
    out.push_back(sprintf(
        "结合 `native-bt-%d.txt` 的 #0 帧与 `go-%d-perf-flame.svg`（若有）定位 %s", pid, pid, t));
  else if (bt)
    out.push_back(sprintf("结合 `native-bt-%d.txt` 的 #0 帧定位 %s", pid, t));
  else if (flame)
    out.push_back(sprintf("结合 `go-%d-perf-flame.svg` 定位 %s", pid, t));
  out.push_back("对热点路径做算法优化或限流");
  return out;
}

}  // namespace

// Counts every occurrence of "goroutine " anywhere in the dump, not only at stack headers. The
// search resumes after each match, so matches never overlap. An absent or unreadable dump leaves
// the count at 0. The three flags only record that the file is non-empty.
GoSignals goSignals(const std::string& dir, int64_t pid) {
  GoSignals g;
  std::string p = base::itoa(pid);
  auto dump = base::readFile(base::joinPath(dir, "go-" + p + "-goroutine.txt"));
  if (dump) {
    const std::string& text = dump.value();
    static const std::string needle = "goroutine ";
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
      g.goroutines++;
  }
  g.heap = fileNonEmpty(base::joinPath(dir, "go-" + p + "-heap.pb.gz"));
  g.mutex = fileNonEmpty(base::joinPath(dir, "go-" + p + "-mutex.txt"));
  g.block = fileNonEmpty(base::joinPath(dir, "go-" + p + "-block.txt"));
  return g;
}

// lstat does not follow links, so a link is judged as itself: a link to a directory is not
// skipped, and its name is kept if the suffix matches. Entries that cannot be lstat'ed are
// skipped.
std::vector<std::string> listArtifacts(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::listDir(dir);
  if (!names) return out;
  for (const auto& name : names.value()) {
    struct stat st {};
    if (::lstat(base::joinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (endsWith(name, ".svg") || endsWith(name, ".txt") || endsWith(name, ".pb.gz") ||
        name == "meta.jsonl" || name == "history.csv")
      out.push_back(name);
  }
  return out;
}

std::string BuildReport(const model::IncidentMeta& meta, const std::string& dir,
                        const std::vector<leak::LeakStatus>& statuses) {
  // Kind is matched by substring. A kind holding both "mem" and "cpu" is treated as memory for the
  // verdict, hypotheses and steps, yet both trend lines can still print.
  const bool memIncident = base::contains(meta.Kind, "mem");
  const bool cpuIncident = base::contains(meta.Kind, "cpu");
  std::map<std::string, const leak::LeakStatus*> byService;
  // Stores pointers into statuses, which outlives this call; a later entry for the same service
  // overwrites an earlier one.
  for (const auto& s : statuses) byService[s.Service] = &s;

  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  using base::sprintf;

  line("# 修复建议报告");
  line("");
  line(sprintf("- 事件类型: `%s`", meta.Kind));
  line(sprintf("- 时间: %s", meta.Datetime));
  line(sprintf("- 主机: `%s`", meta.Hostname));
  line(sprintf("- 系统 CPU/内存: %.1f%% / %.1f%%", meta.SystemCPU, meta.SystemMem));
  // The degraded-mode warning is added only when meta marks the capture as degraded.
  if (meta.Degraded)
    line(
        "- ⚠️ 触发时系统内存临界，采集处于降级模式，部分深度 profile "
        "可能缺失");
  line("");
  line("## 判定");
  line("");
  // The memory verdict wins over CPU; a kind with neither marker gets the neutral one-line
  // verdict.
  if (memIncident) {
    line(
        "系统/"
        "进程**内存占用越线**。若为持续线性增长，高度怀疑**内存泄漏**；若为瞬时冲高，多为大对象"
        "一次性分配或流量突增。");
  } else if (!cpuIncident) {
    line("资源占用越线。");
  } else {
    line("系统/进程**CPU 占用越线**。常见为忙循环、热点算法、锁自旋、GC 压力或流量突增。");
  }
  line("");
  line("## 各嫌疑服务");
  line("");

  // Suspects are taken in SuspectPIDs order. Language, service and hotspot are looked up by the
  // decimal PID string, so PID 1234 uses key "1234" in each map.
  for (int64_t pid : meta.SuspectPIDs) {
    std::string key = base::itoa(pid);
    std::string lang = lookup(meta.SuspectLangs, key);
    std::string service = lookup(meta.SuspectServices, key);
    std::string hotspot = lookup(meta.SuspectHotspots, key);

    line(sprintf("### %s (PID %d, %s)", service, pid, lang));
    line("");
    if (!hotspot.empty()) {
      line("- **热点代码**: `" + hotspot + "`");
    } else {
      line("- 热点代码: _未能自动提取（可能未开 pprof / 二进制被剥符号 / 缺 py-spy·gdb）_");
    }
    // Signals are read for every suspect, but only Go suspects print the goroutine count or use
    // the signals in hypotheses.
    GoSignals g = goSignals(dir, pid);
    if (lang == "go" && g.goroutines > 0) line(sprintf("- 观测: goroutine 数 ≈ %d", g.goroutines));
    // The trend is matched by service name, so a suspect with no service in the meta matches only
    // a status whose service is empty.
    if (auto it = byService.find(service); it != byService.end()) {
      const leak::LeakStatus& ls = *it->second;
      if (memIncident && ls.Mem.Leaking) {
        line(
            sprintf("- **泄漏趋势(内存)**: 斜率 %.3f%%/分钟, R²=%.2f, 当前 %.1f%% —— "
                    "呈持续线性增长，**判定为疑似内存泄漏**",
                    ls.Mem.Slope, ls.Mem.R2, ls.Mem.Current));
      }
      if (cpuIncident && ls.CPU.Leaking) {
        line(sprintf("- **趋势(CPU)**: 斜率 %.3f%%/分钟, R²=%.2f, 当前 %.1f%% —— CPU 持续爬升",
                     ls.CPU.Slope, ls.CPU.R2, ls.CPU.Current));
      }
    }
    line("");
    line("**根因假设**");
    line("");
    for (const auto& h : hypotheses(lang, memIncident, g)) line("- " + h);
    line("");
    line("**处置步骤**");
    line("");
    // Steps are numbered from 1 within each suspect.
    int i = 0;
    for (const auto& s : steps(lang, memIncident, pid, hotspot, dir))
      line(sprintf("%d. %s", ++i, s));
    line("");
  }

  line("## 通用处置");
  line("");
  line("1. **保留现场**：本目录已固化火焰图/栈/快照，修复验证前不要删除。");
  line(
      "2. **止血**：确认影响面后，可对该服务做**灰度重启**或摘流，避免雪崩；vesk "
      "冷却期内不会重复抓现场。");
  line("3. **复现与对比**：修复后在预发用相同压测复现，用两次 profile 对比确认热点/分配下降。");
  line(
      "4. **加固监控**：为该服务补充资源与关键接口监控告警，泄漏类问题设置内存增长斜率告警（vesk "
      "`leak` "
      "段已支持）。");
  line("");
  line("## 相关现场文件");
  line("");
  // Ends with the evidence files actually present in dir, as found by listArtifacts.
  for (const auto& name : listArtifacts(dir)) line("- `" + name + "`");
  return out;
}

}  // namespace vesk::repair
