// The incident API over fixture incident directories.

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "web/api.h"
#include "web/web_fixture.h"

namespace vesk::web {
namespace {

using webtest::Running;

// A full incident record on one line, ending in a newline as record files are written; kBrief is
// what writeBrief must make of it.
const char* kMeta =
    R"({"kind":"process_cpu","timestamp":1714557300.5,"datetime":"2024-05-01T10:15:00",)"
    R"("hostname":"web-01","system_cpu":91.5,"system_mem":40.25,"suspect_pids":[4242,77],)"
    R"("suspect_metrics":{"4242":{"cpu":88.1,"mem":3.5,"raw_cpu":352.4}},)"
    R"("suspect_langs":{"4242":"go"},"suspect_services":{"4242":"api"},)"
    R"("suspect_hotspots":{"4242":"main.spin at main.go:12"},"status":"completed",)"
    R"("degraded":true,"elapsed_sec":12.5})"
    "\n";

// Suspects follow suspect_pids order; pid 77 has no entries in the per-pid maps, so it gets empty
// service, lang and hotspot and cpu and mem of 0, and timestamp and elapsed_sec do not appear.
const char* kBrief =
    R"({"dir":"20240501-101500-process_cpu","kind":"process_cpu","datetime":"2024-05-01T10:15:00",)"
    R"("hostname":"web-01","system_cpu":91.5,"system_mem":40.25,"status":"completed",)"
    R"("suspects":[{"pid":4242,"service":"api","lang":"go","cpu":88.1,"mem":3.5,)"
    R"("hotspot":"main.spin at main.go:12"},{"pid":77,"service":"","lang":"","cpu":0,"mem":0,)"
    R"("hotspot":""}],"degraded":true})";

// A temporary log root with its incidents/ subfolder; dir is built from log.path(), so log must be
// declared first, as members initialise in declaration order.
struct Incidents {
  testing::TempDir log;
  std::string dir = log.path() + "/incidents";
  // Writes the record file meta.jsonl of the incident folder name under incidents/.
  void add(const std::string& name, const std::string& meta) const {
    log.write("incidents/" + name + "/meta.jsonl", meta);
  }
};

TEST(IncidentBrief, CopiesTheRecordWithDefaultsForMissingEntries) {
  Incidents inc;
  inc.add("20240501-101500-process_cpu", kMeta);
  auto meta = readMeta(inc.dir, "20240501-101500-process_cpu");
  ASSERT_TRUE(meta) << meta.error();
  json::Writer w;
  // The folder name is passed separately and becomes the brief's "dir" field.
  writeBrief(w, "20240501-101500-process_cpu", meta.value());
  EXPECT_EQ(w.str(), kBrief);

  // No suspects gives null; an absent degraded flag is written as false.
  inc.add("b", R"({"kind":"system_mem","status":"started"})");
  json::Writer w2;
  // Missing fields fall back to empty strings and zeros, and the list of suspects becomes null
  // when there are no suspect pids.
  writeBrief(w2, "b", readMeta(inc.dir, "b").value());
  EXPECT_EQ(w2.str(),
            R"({"dir":"b","kind":"system_mem","datetime":"","hostname":"","system_cpu":0,)"
            R"("system_mem":0,"status":"started","suspects":null,"degraded":false})");
}

TEST(ReadMeta, RejectsWhatDoesNotDecodeAsOneRecord) {
  Incidents inc;
  struct Case {
    std::string name, content;
    bool ok;
  } cases[] = {
      {"padded", "\n\n  " + std::string(kMeta) + "  \n", true},
      {"two-records", std::string(kMeta) + kMeta, false},
      {"truncated", std::string(kMeta).substr(0, 40), false},
      {"empty", "", false},
      {"list", "[1,2]", false},
      {"huge-number", R"({"kind":"system_cpu","system_cpu":1e999})", false},
  };
  for (const auto& c : cases) {
    inc.add(c.name, c.content);
    EXPECT_EQ(bool(readMeta(inc.dir, c.name)), c.ok) << c.name;
  }
  // A folder with no record file reads as an error as well.
  EXPECT_FALSE(readMeta(inc.dir, "missing"));
}

TEST(IncidentList, NewestFirstAtMost200SkippingCorruptRecords) {
  Incidents inc;
  Running r = webtest::start(webtest::makeConfig(inc.log.path()));
  // Before the first incident there is no directory at all.
  EXPECT_EQ(r.get("/api/incidents").body, "[]");
  EXPECT_TRUE(base::mkdirAll(inc.dir).ok());
  // A folder whose record does not parse is left out of the list.
  inc.add("20240101-000000-empty", "not json");
  EXPECT_EQ(r.get("/api/incidents").body, "[]");

  // 250 folders named by a six-digit counter, so name order is creation order, from 000000 oldest
  // to 000249 newest.
  for (int i = 0; i < 250; i++)
    inc.add(base::sprintf("20240501-%06d-system_cpu", int64_t(i)),
            R"({"kind":"system_cpu","status":"completed"})");
  // The second newest is corrupt; a plain file and a link to a directory are no
  // incidents.
  inc.add("20240501-000248-system_cpu", R"({"kind":"system_cpu"}{"kind":"x"})");
  inc.log.write("incidents/20991231-235959-file", "x");
  // The link and the plain file are named to sort above every real folder; the test expects
  // neither to appear first.
  ASSERT_EQ(::symlink((inc.dir + "/20240501-000000-system_cpu").c_str(),
                      (inc.dir + "/20991231-235959-link").c_str()),
            0);

  auto res = r.get("/api/incidents");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  auto list = nlohmann::json::parse(res.body);
  // The list is capped at 200 entries.
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["dir"], "20240501-000249-system_cpu");
  EXPECT_EQ(list[1]["dir"], "20240501-000247-system_cpu");
  // 000249 plus the 199 valid folders from 000247 down to 000049 make 200 entries; without the
  // skip the list would end at 000050.
  EXPECT_EQ(list[199]["dir"], "20240501-000049-system_cpu");  // filled the corrupt one's place
  // Each name is strictly greater than the next, so the order is newest first with no duplicates.
  for (size_t i = 1; i < list.size(); i++)
    EXPECT_GT(list[i - 1]["dir"].get<std::string>(), list[i]["dir"].get<std::string>());
}

TEST(IncidentDetail, ListsFilesAndRejectsBadNames) {
  Incidents inc;
  const std::string name = "20240501-101500-process_cpu";
  inc.add(name, kMeta);
  // Multi-byte UTF-8 text, so the size in the listing must count bytes, not characters.
  const std::string repair = "# 修复建议\n";
  inc.log.write("incidents/" + name + "/repair.md", repair);
  inc.log.write("incidents/" + name + "/go-4242-cpu.svg", "<svg/>");
  // A subfolder and its file are expected to stay out of the file list.
  inc.log.write("incidents/" + name + "/sub/inner.txt", "not listed");
  inc.add("corrupt", "{");
  inc.log.write("incidents/corrupt/ps.txt", "ps output");
  Running r = webtest::start(webtest::makeConfig(inc.log.path()));

  auto res = r.get("/api/incident?dir=" + name);
  ASSERT_EQ(res.status, 200);
  // Files come sorted by name, with meta.jsonl listed alongside the rest; trigger_time is the
  // record timestamp 1714557300.5 without its fraction, and history is false with no history.csv
  // present.
  EXPECT_EQ(res.body, std::string(R"({"brief":)") + kBrief +
                          R"(,"history":false,"trigger_time":1714557300)"
                          R"(,"files":[{"name":"go-4242-cpu.svg","size":6},)"
                          R"({"name":"meta.jsonl","size":)" +
                          std::to_string(std::string(kMeta).size()) +
                          R"(},{"name":"repair.md","size":)" + std::to_string(repair.size()) +
                          "}]}");

  // Anything but one plain path component is 400, raw or percent-encoded, and so is an encoded
  // NUL; a valid name with no folder, or with a record that does not parse, is 404.
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"", 400},
      {"dir=", 400},
      {"dir=..", 400},
      {"dir=%2e%2e", 400},
      {"dir=a/b", 400},
      {"dir=..%2Fincidents", 400},
      {"dir=%5c..", 400},
      {"dir=/etc", 400},
      {"dir=" + name + "%00", 400},
      {"dir=" + std::string(300, 'x'), 404},
      {"dir=20990101-000000-system_cpu", 404},
      {"dir=corrupt", 404},
  };
  for (const auto& c : cases) {
    auto got = r.get("/api/incident?" + c.query);
    EXPECT_EQ(got.status, c.status) << c.query;
    // Every refusal has an empty body.
    EXPECT_EQ(got.body, "") << c.query;
  }
  // The flight recorder's file is announced once it is a file; it is evidence too.
  inc.log.write("incidents/" + name + "/history.csv/x", "a directory is no history");
  // history.csv exists here only as a directory, so the flag stays false.
  EXPECT_EQ(nlohmann::json::parse(r.get("/api/incident?dir=" + name).body)["history"], false);
  EXPECT_TRUE(base::removeAll(inc.dir + "/" + name + "/history.csv").ok());
  inc.log.write("incidents/" + name + "/history.csv", "time,pid,comm,cpu_pct,rss_kb\n");
  auto detail = nlohmann::json::parse(r.get("/api/incident?dir=" + name).body);
  EXPECT_EQ(detail["history"], true);
  // history.csv sorts second, between go-4242-cpu.svg and meta.jsonl.
  EXPECT_EQ(detail["files"][1]["name"], "history.csv");

  // Files of an incident without a readable record can still be fetched.
  EXPECT_EQ(r.get("/api/incident/file?dir=corrupt&name=ps.txt").body, "ps output");
}

TEST(IncidentFile, ServesByNameAndNeverLeavesTheIncidentsDirectory) {
  Incidents inc;
  const std::string name = "20240501-101500-process_cpu";
  inc.add(name, kMeta);
  inc.log.write("incidents/" + name + "/go-4242-cpu.svg", "<svg></svg>");
  // Binary content holding a NUL, built with an explicit length so the string is not cut at it.
  inc.log.write("incidents/" + name + "/go-4242-heap.pb.gz", std::string("\x1f\x8b\0\1", 4));
  inc.log.write("incidents/" + name + "/repair.md", "# 修复建议");
  inc.log.write("secret.txt", "SECRET");  // beside incidents/, must stay unreachable
  // This copy sits directly in incidents/, reachable only by naming the incidents folder itself
  // with dir=.
  inc.log.write("incidents/secret.txt", "SECRET");
  Running r = webtest::start(webtest::makeConfig(inc.log.path()));

  auto file = [&](const std::string& q) { return r.get("/api/incident/file?" + q); };
  auto svg = file("dir=" + name + "&name=go-4242-cpu.svg");
  EXPECT_EQ(svg.status, 200);
  // SVG is served with its own image type.
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(svg.body, "<svg></svg>");
  auto gz = file("dir=" + name + "&name=go-4242-heap.pb.gz");
  EXPECT_EQ(gz.header("content-type"), "application/gzip");
  // The compressed profile is offered as a download under its own file name.
  EXPECT_EQ(gz.header("content-disposition"), "attachment; filename=\"go-4242-heap.pb.gz\"");
  EXPECT_EQ(gz.body, std::string("\x1f\x8b\0\1", 4));
  auto md = file("dir=" + name + "&name=repair.md");
  EXPECT_EQ(md.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(md.body, "# 修复建议");
  // Markdown is shown inline as plain text, with no download header.
  EXPECT_FALSE(md.has("content-disposition"));

  // Each attempt to climb out with .., an absolute path or a backslash, raw or percent-encoded, a
  // NUL before another suffix, and each missing or empty parameter must give 400 and never echo
  // the secret.
  const std::string attempts[] = {
      "dir=..&name=secret.txt",
      "dir=%2e%2e&name=secret.txt",
      "dir=" + name + "&name=../../secret.txt",
      "dir=" + name + "&name=..%2F..%2Fsecret.txt",
      "dir=" + name + "&name=%2e%2e%2f%2e%2e%2fsecret.txt",
      "dir=" + name + "&name=..%5c..%5csecret.txt",
      "dir=%2F&name=etc%2Fpasswd",
      "dir=" + name + "&name=%2Fetc%2Fpasswd",
      "dir=" + name + "&name=repair.md%00.svg",
      "dir=" + name + "&name=",
      "dir=" + name,
      "name=secret.txt",
      "dir=.&name=..",
  };
  for (const auto& q : attempts) {
    auto got = file(q);
    EXPECT_EQ(got.status, 400) << q;
    EXPECT_EQ(got.body.find("SECRET"), std::string::npos) << q;
  }
  // "." is one component and stays inside incidents/: a file there is in reach,
  // nothing above it is.
  EXPECT_EQ(file("dir=.&name=secret.txt").status, 200);
  // A valid name with no such file is 404.
  EXPECT_EQ(file("dir=" + name + "&name=missing.txt").status, 404);

  // Large files go out as they are: the library's brotli at its highest quality
  // would spend minutes of CPU on a few MiB.
  std::string big;
  // Grows varied text lines until the body passes 1 MiB (1 << 20 bytes).
  for (int i = 0; big.size() < (1 << 20); i++) big += std::to_string(i * 7919) + " perf sample\n";
  inc.log.write("incidents/" + name + "/perf.txt", big);
  auto res =
      r.get("/api/incident/file?dir=" + name + "&name=perf.txt", "Accept-Encoding: br, gzip\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.has("content-encoding"));
  EXPECT_EQ(res.body, big);
  // A 400-character name is 404, not 400.
  EXPECT_EQ(file("dir=" + name + "&name=" + std::string(400, 'n')).status, 404);
}

}  // namespace
}  // namespace vesk::web
