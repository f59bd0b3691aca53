/*
 * Converts incident records and per-process metrics to and from single JSON objects, using the
 * json writer and parser from base. ToJSON builds each object field by field in a fixed key order.
 * ParseIncidentMeta reads a parsed object back key by key and leaves absent or mistyped members at
 * their defaults, so partial lines still load.
 */
#include "model/model.h"

#include "base/json.h"

namespace vesk::model {

namespace {
// Writes the three numbers of a metric as a nested object under cpu, mem and raw_cpu, the same
// keys ParseIncidentMeta reads back.
void writeMetric(json::Writer& w, const ProcMetric& m) {
  w.beginObject().field("cpu", m.CPU).field("mem", m.Mem).field("raw_cpu", m.RawCPU).endObject();
}
// Each entry becomes a string member, and the map's ordering makes the keys come out sorted.
void writeTextMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.field(k, v);
  w.endObject();
}
}  // namespace

std::string ToJSON(const ProcMetric& m) {
  json::Writer w;
  writeMetric(w, m);
  return w.take();
}

std::string ToJSON(const IncidentMeta& m) {
  json::Writer w;
  w.beginObject()
      .field("kind", m.Kind)
      .field("timestamp", m.Timestamp)
      .field("datetime", m.Datetime)
      .field("hostname", m.Hostname)
      .field("system_cpu", m.SystemCPU)
      .field("system_mem", m.SystemMem)
      .key("suspect_pids")
      .list(m.SuspectPIDs);
  w.key("suspect_metrics").beginObject();
  for (const auto& [k, v] : m.SuspectMetrics) {
    w.key(k);
    writeMetric(w, v);
  }
  w.endObject();
  w.key("suspect_langs");
  writeTextMap(w, m.SuspectLangs);
  w.key("suspect_services");
  writeTextMap(w, m.SuspectServices);
  w.key("suspect_hotspots");
  writeTextMap(w, m.SuspectHotspots);
  w.field("status", m.Status);
  // These two are written only when set, so a record with defaults omits them and the parser
  // restores false and 0.
  if (m.Degraded) w.field("degraded", true);
  if (m.ElapsedSec != 0) w.field("elapsed_sec", m.ElapsedSec);
  w.endObject();
  return w.take();
}

Result<IncidentMeta> ParseIncidentMeta(const std::string& text) {
  auto j = json::parse(text);
  // Text that fails to parse, and any JSON value other than an object such as an array, is refused
  // here.
  if (!j || !j->is_object()) return Result<IncidentMeta>::Fail("not a JSON object");
  IncidentMeta m;
  m.Kind = json::getString(*j, "kind");
  m.Timestamp = json::getNumber(*j, "timestamp");
  m.Datetime = json::getString(*j, "datetime");
  m.Hostname = json::getString(*j, "hostname");
  m.SystemCPU = json::getNumber(*j, "system_cpu");
  m.SystemMem = json::getNumber(*j, "system_mem");
  if (auto it = j->find("suspect_pids"); it != j->end() && it->is_array()) {
    for (const auto& p : *it) {
      // Entries that are not numbers are skipped. A float pid is truncated toward zero, so 1234.9
      // becomes 1234.
      if (p.is_number_integer()) {
        m.SuspectPIDs.push_back(p.get<int64_t>());
      } else if (p.is_number_float()) {
        // Converting a double outside the int64 range is undefined: such a pid is dropped.
        double d = p.get<double>();
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          m.SuspectPIDs.push_back(static_cast<int64_t>(d));
      }
    }
  }
  if (auto it = j->find("suspect_metrics"); it != j->end() && it->is_object()) {
    for (auto& [k, v] : it->items()) {
      ProcMetric pm;
      pm.CPU = json::getNumber(v, "cpu");
      pm.Mem = json::getNumber(v, "mem");
      pm.RawCPU = json::getNumber(v, "raw_cpu");
      m.SuspectMetrics[k] = pm;
    }
  }
  // Keeps only string values, so a member such as "1234": 5 is left out of the map.
  auto textMap = [&](const char* key, std::map<std::string, std::string>& out) {
    if (auto it = j->find(key); it != j->end() && it->is_object())
      for (auto& [k, v] : it->items())
        if (v.is_string()) out[k] = v.get<std::string>();
  };
  textMap("suspect_langs", m.SuspectLangs);
  textMap("suspect_services", m.SuspectServices);
  textMap("suspect_hotspots", m.SuspectHotspots);
  m.Status = json::getString(*j, "status");
  m.Degraded = json::getBool(*j, "degraded");
  m.ElapsedSec = json::getNumber(*j, "elapsed_sec");
  return m;
}

}  // namespace vesk::model
