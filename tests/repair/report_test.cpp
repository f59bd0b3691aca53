/*
 * Tests BuildReport, which writes a repair report from incident metadata, the incident directory
 * and leak statuses. The report has a header, a verdict chosen by incident kind, one section per
 * suspect PID chosen by language and kind, a fixed general-advice block, and a sorted list of
 * evidence files. The tests compare exact text, so any change in wording or spacing must be
 * matched here. section() cuts out the suspect block so cases can check it alone; the steps in it
 * depend on which evidence files exist in the directory.
 */
#include "repair/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vesk::repair {
namespace {

// The fixed block every report ends with, up to the heading of the evidence file list.
const char* const kTail =
    "## 通用处置\n"
    "\n"
    "1. **保留现场**：本目录已固化火焰图/栈/快照，修复验证前不要删除。\n"
    "2. **止血**：确认影响面后，可对该服务做**灰度重启**或摘流，避免雪崩；vesk "
    "冷却期内不会重复抓现场。\n"
    "3. **复现与对比**：修复后在预发用相同压测复现，用两次 profile 对比确认热点/分配下降。\n"
    "4. **加固监控**：为该服务补充资源与关键接口监控告警，泄漏类问题设置内存增长斜率告警（vesk "
    "`leak` 段已支持）。\n"
    "\n"
    "## 相关现场文件\n"
    "\n";

// Header values shared by every case. CPU 91.25 and memory 40.04 are printed with one decimal, as
// 91.2 and 40.0.
model::IncidentMeta incident(const std::string& kind, std::vector<int64_t> pids) {
  model::IncidentMeta m;
  m.Kind = kind;
  m.Datetime = "2024-05-06T07:08:09";
  m.Hostname = "web-1";
  m.SystemCPU = 91.25;
  m.SystemMem = 40.04;
  m.SuspectPIDs = std::move(pids);
  return m;
}

// 1,500 goroutine headers, each also named once more by a "created by" line.
std::string goroutineDump(int blocks) {
  std::string s;
  for (int i = 0; i < blocks; i++) {
    s += "goroutine " + std::to_string(i + 2) + " [chan receive]:\nmain.worker()\n";
    s += "created by main.start in goroutine 1\n\n";
  }
  return s;
}

TEST(BuildReport, GoCpuIncidentWithLockProfilesAndCpuTrend) {
  testing::TempDir dir;
  // 1500 blocks count as two occurrences each, which the report shows as about 3000 goroutines.
  dir.write("go-4242-goroutine.txt", goroutineDump(1500));
  dir.write("go-4242-mutex.txt", "contention\n");
  // An empty file still counts as evidence and is listed.
  dir.write("go-4242-block.txt", "");
  dir.write("go-4242-cpu.svg", "<svg/>");
  dir.write("go-4242-cpu.pb.gz", "x");
  dir.write("meta.jsonl", "{}\n");
  dir.write("history.csv", "time,pid,comm,cpu_pct,rss_kb\n");
  // None of these names shows up in the expected file list below; "sub.txt" is created as a
  // directory by writing a file inside it.
  for (const char* f : {"go-4242-cpu.err", "series.csv", "perf.data", "flame.script", "run.log",
                        "repair.md", "meta.jsonl.tmp", "sub.txt/inner.txt"})
    dir.write(f, "x");

  model::IncidentMeta m = incident("process_cpu", {4242});
  m.SuspectLangs["4242"] = "go";
  m.SuspectServices["4242"] = "api";
  m.SuspectHotspots["4242"] = "main.hash (/src/hash.go:42) 38.5%";
  // Both statuses name the same service. Only the later one's CPU values appear in the expected
  // trend line, so older's 9s must never show.
  leak::LeakStatus older, st;
  older.Service = st.Service = "api";
  older.CPU = {9, 9, 9, true, 1};
  // Slope 0.8123 prints as 0.812, R² 0.9312 as 0.93, and current 61.5 as 61.5.
  st.CPU = {0.8123, 0.9312, 61.5, true, 100};
  st.Mem = {2, 1, 30, true, 100};  // a memory trend is not shown for a CPU incident

  std::string want =
      std::string(
          "# 修复建议报告\n"
          "\n"
          "- 事件类型: `process_cpu`\n"
          "- 时间: 2024-05-06T07:08:09\n"
          "- 主机: `web-1`\n"
          "- 系统 CPU/内存: 91.2% / 40.0%\n"
          "\n"
          "## 判定\n"
          "\n"
          "系统/进程**CPU 占用越线**。常见为忙循环、热点算法、锁自旋、GC "
          "压力或流量突增。\n"
          "\n"
          "## 各嫌疑服务\n"
          "\n"
          "### api (PID 4242, go)\n"
          "\n"
          "- **热点代码**: `main.hash (/src/hash.go:42) 38.5%`\n"
          "- 观测: goroutine 数 ≈ 3000\n"
          "- **趋势(CPU)**: 斜率 0.812%/分钟, R²=0.93, 当前 61.5% —— CPU 持续爬升\n"
          "\n"
          "**根因假设**\n"
          "\n"
          "- 忙循环/自旋：`for {}` 无 `sleep`/阻塞，或重试无退避\n"
          "- 热点算法：正则回溯、JSON 序列化、加解密、O(n²) 逻辑\n"
          "- 锁竞争自旋（结合 mutex/block profile）\n"
          "- 已抓到 mutex/block profile，存在**锁竞争/阻塞**，优先看其中占比最高的调用\n"
          "- GC 压力：高频分配导致 GC 频繁占 CPU（结合 allocs profile）\n"
          "\n"
          "**处置步骤**\n"
          "\n"
          "1. 打开 `go-4242-cpu.svg`，找最宽的栈帧，核对 `main.hash (/src/hash.go:42) "
          "38.5%` 是否为忙循环/热点算法\n"
          "2. 交互分析：`go tool pprof -http=:0 go-4242-cpu.pb.gz`，看 Top / Source "
          "定位到行\n"
          "3. 查看 `go-4242-mutex.txt` / `go-4242-block.txt` 是否存在锁竞争/阻塞\n"
          "4. 若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/降复杂度/并发限流\n"
          "\n") +
      kTail +
      "- `go-4242-block.txt`\n"
      "- `go-4242-cpu.pb.gz`\n"
      "- `go-4242-cpu.svg`\n"
      "- `go-4242-goroutine.txt`\n"
      "- `go-4242-mutex.txt`\n"
      "- `history.csv`\n"
      "- `meta.jsonl`\n";
  // The expected evidence list is in name order.
  EXPECT_EQ(BuildReport(m, dir.path(), {older, st}), want);
}

TEST(BuildReport, DegradedMemoryIncidentWithoutSuspectsOrReadableDirectory) {
  // An empty PID list leaves the suspect heading with nothing under it.
  model::IncidentMeta m = incident("system_mem", {});
  // Degraded adds a warning line to the header.
  m.Degraded = true;
  std::string want =
      std::string(
          "# 修复建议报告\n"
          "\n"
          "- 事件类型: `system_mem`\n"
          "- 时间: 2024-05-06T07:08:09\n"
          "- 主机: `web-1`\n"
          "- 系统 CPU/内存: 91.2% / 40.0%\n"
          "- ⚠️ 触发时系统内存临界，采集处于降级模式，部分深度 profile "
          "可能缺失\n"
          "\n"
          "## 判定\n"
          "\n"
          "系统/进程**内存占用越线**。若为持续线性增长，高度怀疑**内存泄漏**；"
          "若为瞬时冲高，多为大对象一次性分配或流量突增。\n"
          "\n"
          "## 各嫌疑服务\n"
          "\n") +
      kTail;
  // An unreadable directory yields an empty evidence list after the fixed block.
  EXPECT_EQ(BuildReport(m, "/nonexistent/incident", {}), want);

  // A kind naming neither CPU nor memory gets the generic one-line verdict.
  m.Kind = "disk_full";
  m.Degraded = false;
  std::string other = BuildReport(m, "/nonexistent/incident", {});
  EXPECT_NE(other.find("- 系统 CPU/内存: 91.2% / 40.0%\n\n## 判定\n\n资源占用越线。\n\n"),
            std::string::npos)
      << other;
}

// The suspect section from its heading to the blank line after the steps.
std::string section(const std::string& report) {
  size_t from = report.find("### ");
  size_t to = report.find("## 通用处置");
  // Returns "" when either marker is missing, which makes the comparisons fail visibly instead of
  // cutting at a wrong offset.
  if (from == std::string::npos || to == std::string::npos) return "";
  return report.substr(from, to - from);
}

// Each case sets one suspect PID 7 named svc and compares its whole section. An empty hotspot
// gives the placeholder line, and the steps then use a generic word instead of a quoted hotspot.
TEST(BuildReport, SuspectSectionsByLanguageAndIncidentType) {
  struct Case {
    const char* kind;
    const char* lang;
    int goroutineBlocks;  // two occurrences each
    const char* hotspot;
    std::string want;
  } cases[] = {
      {"process_mem", "go", 999, "",  // 1,998 + 1 below
       "### svc (PID 7, go)\n\n"
       "- 热点代码: _未能自动提取（可能未开 pprof / 二进制被剥符号 / 缺 py-spy·gdb）_\n"
       "- 观测: goroutine 数 ≈ 1999\n\n"
       "**根因假设**\n\n"
       "- 全局容器（map/slice）只增不删，或缓存无上限/无淘汰\n"
       "- 未关闭资源：`http.Response.Body`、文件、数据库/Redis 连接未 Close，导致缓冲区堆积\n"
       "- 大对象或大 slice 预分配后长期持有\n"
       "- goroutine 泄漏：被阻塞的 goroutine 持有引用（查看 goroutine 栈中大量相同阻塞点）\n"
       "- `sync.Pool` 误用或对象逃逸到堆\n\n"
       "**处置步骤**\n\n"
       "1. 打开 `go-7-heap.svg`（inuse_space），定位占用最大的分配点，重点核对 热点函数\n"
       "2. 间隔数分钟再抓一次 heap，做差量：`go tool pprof -base go-7-heap.pb.gz "
       "new-heap.pb.gz`，持续增长的即泄漏点\n"
       "3. 检查 `go-7-goroutine.txt` 是否有大量相同阻塞栈（goroutine 泄漏）\n"
       "4. 审查该分配点对象的生命周期：是否入全局容器、是否 defer Close、缓存是否有上限/TTL\n\n"},
      {"process_mem", "go", 1000, "",
       "### svc (PID 7, go)\n\n"
       "- 热点代码: _未能自动提取（可能未开 pprof / 二进制被剥符号 / 缺 py-spy·gdb）_\n"
       "- 观测: goroutine 数 ≈ 2000\n\n"
       "**根因假设**\n\n"
       "- 全局容器（map/slice）只增不删，或缓存无上限/无淘汰\n"
       "- 未关闭资源：`http.Response.Body`、文件、数据库/Redis 连接未 Close，导致缓冲区堆积\n"
       "- 大对象或大 slice 预分配后长期持有\n"
       "- **goroutine 泄漏**：当前约 2000 个 goroutine，可能被 channel "
       "阻塞/无退出条件，持有内存不释放\n"
       "- `sync.Pool` 误用或对象逃逸到堆\n\n"
       "**处置步骤**\n\n"
       "1. 打开 `go-7-heap.svg`（inuse_space），定位占用最大的分配点，重点核对 热点函数\n"
       "2. 间隔数分钟再抓一次 heap，做差量：`go tool pprof -base go-7-heap.pb.gz "
       "new-heap.pb.gz`，持续增长的即泄漏点\n"
       "3. 检查 `go-7-goroutine.txt` 是否有大量相同阻塞栈（goroutine 泄漏）\n"
       "4. 审查该分配点对象的生命周期：是否入全局容器、是否 defer Close、缓存是否有上限/TTL\n\n"},
      {"system_mem", "python", 0, "app.py:10 load",
       "### svc (PID 7, python)\n\n"
       "- **热点代码**: `app.py:10 load`\n\n"
       "**根因假设**\n\n"
       "- 对象未释放：全局列表/字典持续累积，或缓存无上限\n"
       "- 循环引用 + `__del__` 导致 GC 无法回收\n"
       "- C 扩展内存未释放\n\n"
       "**处置步骤**\n\n"
       "1. 在该服务临时接入 `tracemalloc` 或 `objgraph`，对比两次快照，定位 `app.py:10 load` "
       "附近增长最快的对象\n"
       "2. 检查全局缓存/列表是否无限增长，加上限或改用 LRU\n"
       "3. 排查循环引用，必要时 `gc.collect()` 并用 `gc.garbage` 观察\n\n"},
      {"process_cpu", "python", 0, "",
       "### svc (PID 7, python)\n\n"
       "- 热点代码: _未能自动提取（可能未开 pprof / 二进制被剥符号 / 缺 py-spy·gdb）_\n\n"
       "**根因假设**\n\n"
       "- 死循环或 CPU 密集计算在 GIL 下独占\n"
       "- 正则回溯 / 大量字符串拼接\n"
       "- 频繁小对象分配触发 GC\n\n"
       "**处置步骤**\n\n"
       "1. 打开 `pyspy-flame-7.svg`，核对 热点函数 是否死循环或 CPU 密集\n"
       "2. 将热点计算下沉到 C 扩展/numpy 向量化，或用 multiprocessing 绕开 GIL\n"
       "3. 为重复计算加缓存，对入口加限流\n\n"},
      {"process_mem", "native", 0, "",
       "### svc (PID 7, native)\n\n"
       "- 热点代码: _未能自动提取（可能未开 pprof / 二进制被剥符号 / 缺 py-spy·gdb）_\n\n"
       "**根因假设**\n\n"
       "- 堆分配未释放（malloc/new 无对应 free/delete），或内存碎片\n\n"
       "**处置步骤**\n\n"
       "1. 用 valgrind/AddressSanitizer 复跑，定位 热点函数 附近未释放的分配\n\n"},
      {"process_cpu", "java", 0, "Spin.mixHashes  Spin.java:3",
       "### svc (PID 7, java)\n\n"
       "- **热点代码**: `Spin.mixHashes  Spin.java:3`\n\n"
       "**根因假设**\n\n"
       "- 忙循环/自旋：`while (true)` 无等待，或重试无退避\n"
       "- 热点算法：正则回溯、序列化/反序列化、加解密、O(n²) 逻辑\n"
       "- GC 压力：堆接近上限，GC 线程占满 CPU（火焰图中 `[jvm] GC Thread#` 很宽）\n"
       "- 锁竞争：大量线程 BLOCKED 在同一把锁（jstack 中的 `waiting to lock`）\n\n"
       "**处置步骤**\n\n"
       "1. 打开 `java-flame-7.svg`（按线程 CPU 时间加权），找最宽的栈，核对 "
       "`Spin.mixHashes  Spin.java:3` 是否为忙循环/热点算法\n"
       "2. 在 `jstack-7.txt` 中找执行 `Spin.mixHashes  Spin.java:3` 的 RUNNABLE 线程看完整调用栈；"
       "BLOCKED 线程多时查 `waiting to lock` 的锁由谁持有\n"
       "3. GC 线程占比高时按内存问题处理；若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/"
       "降复杂度/限流\n\n"},
      {"process_mem", "java", 0, "old generation 97% full  used 5.8 GiB of 6.0 GiB",
       "### svc (PID 7, java)\n\n"
       "- **热点代码**: `old generation 97% full  used 5.8 GiB of 6.0 GiB`\n\n"
       "**根因假设**\n\n"
       "- 老年代被长期持有的对象占满：静态集合/缓存无上限或无淘汰、`ThreadLocal` 未清理、"
       "监听器/回调只注册不注销\n"
       "- Metaspace 增长：动态生成类（反射代理、脚本引擎、反复创建 ClassLoader）导致类泄漏\n"
       "- 堆外内存：`DirectByteBuffer`/Netty 内存池、JNI 分配，或线程过多（每个线程一份栈）\n"
       "- `-Xmx` 高于容器/主机可用内存，堆未满进程已被 OOM killer 盯上\n\n"
       "**处置步骤**\n\n"
       "1. 查看 `jvm-memory-7.txt`，确认已满的空间（老年代 / Metaspace / class space）与线程数，"
       "核对 `old generation 97% full  used 5.8 GiB of 6.0 GiB`\n"
       "2. 结合 `jvm-heap-7.txt`（GC.heap_info）确认堆的容量与使用\n"
       "3. 在 `jvm-class-histogram-7.txt` 中找实例数/字节数最多的类，追查谁持有它们\n"
       "4. 老年代满：给缓存/集合加上限与 TTL；Metaspace 满：排查类加载器泄漏，设置 "
       "`-XX:MaxMetaspaceSize`；核对 `-Xmx` 与容器内存限制\n\n"},
      // A kind naming neither resource takes the CPU advice; a goroutine dump of a
      // non-Go suspect is not shown.
      {"disk_full", "native", 5, "spin() at a.c:3",
       "### svc (PID 7, native)\n\n"
       "- **热点代码**: `spin() at a.c:3`\n\n"
       "**根因假设**\n\n"
       "- 热点函数为计算密集或自旋（结合 native-bt 的 #0 帧）\n\n"
       "**处置步骤**\n\n"
       "1. 结合 `native-bt-7.txt` 的 #0 帧与 `go-7-perf-flame.svg`（若有）定位 `spin() at a.c:3`\n"
       "2. 对热点路径做算法优化或限流\n\n"},
  };
  // A fresh directory per case keeps evidence files from one case out of the next.
  for (const auto& c : cases) {
    testing::TempDir dir;
    // The files the steps point at (TEST below: without them the steps are left out).
    for (const char* f :
         {"go-7-heap.svg", "go-7-heap.pb.gz", "pyspy-flame-7.svg", "native-bt-7.txt",
          "go-7-perf-flame.svg", "java-flame-7.svg", "jstack-7.txt", "jvm-memory-7.txt",
          "jvm-heap-7.txt", "jvm-class-histogram-7.txt"})
      dir.write(f, "x");
    // The goroutine dump is written only for the cases that set a block count; a non-Go suspect's
    // dump is not shown.
    if (c.goroutineBlocks) {
      std::string dump = goroutineDump(c.goroutineBlocks);
      // The extra header has no "created by" line, so it adds exactly one occurrence.
      if (c.goroutineBlocks == 999) dump += "goroutine 1 [running]:\n";
      dir.write("go-7-goroutine.txt", dump);
    }
    model::IncidentMeta m = incident(c.kind, {7});
    m.SuspectLangs["7"] = c.lang;
    m.SuspectServices["7"] = "svc";
    m.SuspectHotspots["7"] = c.hotspot;
    // The kind and language are printed on failure to show which case broke.
    EXPECT_EQ(section(BuildReport(m, dir.path(), {})), c.want) << c.kind << " " << c.lang;
  }
}

// The trend line follows the incident resource: a memory kind shows the memory line only when
// memory is leaking, and a CPU kind the CPU line only when CPU is leaking. system_mem with only
// CPU leaking and disk_full get no line.
TEST(BuildReport, LeakTrendLinesFollowTheIncidentResource) {
  leak::LeakStatus st;
  st.Service = "svc";
  const std::string memLine =
      "- **泄漏趋势(内存)**: 斜率 1.250%/分钟, R²=0.99, 当前 47.3% —— "
      "呈持续线性增长，**判定为疑似内存泄漏**\n";
  const std::string cpuLine =
      "- **趋势(CPU)**: 斜率 0.600%/分钟, R²=0.70, 当前 80.0% —— CPU 持续爬升\n";
  struct Case {
    const char* kind;
    bool memLeaking, cpuLeaking;
    std::string want;  // "" for no trend line
  } cases[] = {
      {"process_mem", true, true, memLine},  {"process_cpu", true, false, ""},
      {"process_cpu", false, true, cpuLine}, {"system_mem", false, true, ""},
      {"disk_full", true, true, ""},
  };
  for (const auto& c : cases) {
    // 47.26 prints as 47.3 and slope 1.25 as 1.250.
    st.Mem = {1.25, 0.99, 47.26, c.memLeaking, 5};
    st.CPU = {0.6, 0.7, 80, c.cpuLeaking, 5};
    model::IncidentMeta m = incident(c.kind, {7});
    m.SuspectLangs["7"] = "native";
    m.SuspectServices["7"] = "svc";
    // A missing directory means no evidence files, so only the trend line differs between cases.
    std::string sec = section(BuildReport(m, "/nonexistent", {st}));
    std::string head =
        "### svc (PID 7, native)\n\n"
        "- 热点代码: _未能自动提取（可能未开 pprof / 二进制被剥符号 / 缺 py-spy·gdb）_\n";
    // Compares only the part before the hypotheses heading, where the trend line goes.
    EXPECT_EQ(sec.substr(0, sec.find("\n**根因假设**")), head + c.want) << c.kind;
  }
}

TEST(BuildReport, SuspectMissingFromTheMapsStillGetsASection) {
  // The PID appears in none of the maps, so service and language print as empty and the hotspot as
  // the placeholder.
  model::IncidentMeta m = incident("system_cpu", {31337});
  std::string sec = section(BuildReport(m, "/nonexistent", {}));
  EXPECT_EQ(sec.rfind("###  (PID 31337, )\n\n- 热点代码: _未能自动提取", 0), 0u) << sec;
  // Without a known language the steps fall back to the single generic step.
  EXPECT_NE(sec.find("**处置步骤**\n\n1. 对热点路径做算法优化或限流\n"), std::string::npos) << sec;
}

// Steps name only evidence files that are in the incident directory: a graph drawn
// instead of the missing one is named, and a step whose file is missing is left out.
TEST(BuildReport, StepsNameOnlyEvidenceFilesThatExist) {
  // Each case lists the evidence files present and the exact steps expected, renumbered after any
  // step is dropped.
  struct Case {
    const char* kind;
    const char* lang;
    std::vector<std::string> files;
    std::string steps;
  } cases[] = {
      {"process_cpu",
       "go",
       {"go-7-cpu-flame.svg", "go-7-cpu.pb.gz", "go-7-block.txt"},
       "1. 打开 `go-7-cpu-flame.svg`，找最宽的栈帧，核对 `h` 是否为忙循环/热点算法\n"
       "2. 交互分析：`go tool pprof -http=:0 go-7-cpu.pb.gz`，看 Top / Source 定位到行\n"
       "3. 查看 `go-7-block.txt` 是否存在锁竞争/阻塞\n"
       "4. 若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/降复杂度/并发限流\n"},
      {"process_cpu",
       "go",
       {"go-7-perf-flame.svg"},
       "1. 打开 `go-7-perf-flame.svg`，找最宽的栈帧，核对 `h` 是否为忙循环/热点算法\n"
       "2. 若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/降复杂度/并发限流\n"},
      {"process_mem",
       "go",
       {"go-7-heap-flame.svg", "go-7-heap.pb.gz"},
       "1. 打开 `go-7-heap-flame.svg`（inuse_space），定位占用最大的分配点，重点核对 `h`\n"
       "2. 间隔数分钟再抓一次 heap，做差量：`go tool pprof -base go-7-heap.pb.gz "
       "new-heap.pb.gz`，持续增长的即泄漏点\n"
       "3. 审查该分配点对象的生命周期：是否入全局容器、是否 defer Close、缓存是否有上限/TTL\n"},
      {"process_mem",
       "go",
       {},
       "1. 审查该分配点对象的生命周期：是否入全局容器、是否 defer Close、缓存是否有上限/TTL\n"},
      {"process_cpu",
       "python",
       {"pyspy-flame-7.log"},
       "1. 将热点计算下沉到 C 扩展/numpy 向量化，或用 multiprocessing 绕开 GIL\n"
       "2. 为重复计算加缓存，对入口加限流\n"},
      {"process_cpu",
       "java",
       {"jstack-7.txt"},
       "1. 在 `jstack-7.txt` 中找执行 `h` 的 RUNNABLE 线程看完整调用栈；BLOCKED 线程多时查 "
       "`waiting to lock` 的锁由谁持有\n"
       "2. GC 线程占比高时按内存问题处理；若为忙循环，加退避/阻塞等待；若为算法热点，做缓存/"
       "降复杂度/限流\n"},
      {"process_mem",
       "java",
       {"jvm-memory-7.txt"},
       "1. 查看 `jvm-memory-7.txt`，确认已满的空间（老年代 / Metaspace / class space）与线程数，"
       "核对 `h`\n"
       "2. 需要按类定位时：打开配置 `collection.java_class_histogram`（遍历整个堆，JVM "
       "会停顿），或在低峰期导出堆快照（`GC.heap_dump`）离线分析\n"
       "3. 老年代满：给缓存/集合加上限与 TTL；Metaspace 满：排查类加载器泄漏，设置 "
       "`-XX:MaxMetaspaceSize`；核对 `-Xmx` 与容器内存限制\n"},
      {"process_cpu",
       "native",
       {"native-bt-7.txt"},
       "1. 结合 `native-bt-7.txt` 的 #0 帧定位 `h`\n2. 对热点路径做算法优化或限流\n"},
      {"process_cpu",
       "native",
       {"go-7-perf-flame.svg"},
       "1. 结合 `go-7-perf-flame.svg` 定位 `h`\n2. 对热点路径做算法优化或限流\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& f : c.files) dir.write(f, "x");
    ::mkdir(dir.file("go-7-cpu.svg").c_str(), 0755);  // a directory is no evidence file
    model::IncidentMeta m = incident(c.kind, {7});
    m.SuspectLangs["7"] = c.lang;
    m.SuspectServices["7"] = "svc";
    m.SuspectHotspots["7"] = "h";
    // Every case has a hotspot "h", so the steps quote it in backticks.
    std::string sec = section(BuildReport(m, dir.path(), {}));
    size_t at = sec.find("**处置步骤**\n\n");
    ASSERT_NE(at, std::string::npos) << sec;
    // Compares everything after the steps heading, including the blank line that closes the
    // section.
    EXPECT_EQ(sec.substr(at + std::string("**处置步骤**\n\n").size()), c.steps + "\n")
        << c.kind << " " << c.lang << " " << c.files.size();
  }
}

}  // namespace
}  // namespace vesk::repair
