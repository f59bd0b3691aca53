// Incident records: the decoder, the console's reader of meta.jsonl and its short
// form. A decoded record with finite numbers is written and decoded again to the
// same record.
#include <cmath>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz_support.h"
#include "model/model.h"
#include "web/api.h"

namespace {

using vesk::fuzz::check;
using vesk::model::IncidentMeta;
using vesk::model::ProcMetric;

// Returns false if any of the four top-level doubles, or any suspect's CPU, Mem or RawCPU, is NaN
// or infinite. NaN never compares equal to itself, so `same` could never hold for a record that
// carries one.
bool finite(const IncidentMeta& m) {
  for (double v : {m.Timestamp, m.SystemCPU, m.SystemMem, m.ElapsedSec})
    if (!std::isfinite(v)) return false;
  for (const auto& [k, pm] : m.SuspectMetrics)
    if (!std::isfinite(pm.CPU) || !std::isfinite(pm.Mem) || !std::isfinite(pm.RawCPU)) return false;
  return true;
}

bool same(const ProcMetric& a, const ProcMetric& b) {
  return a.CPU == b.CPU && a.Mem == b.Mem && a.RawCPU == b.RawCPU;
}

// Suspect maps are compared by size and then by key lookup, so their iteration order does not
// matter. Numbers are compared with ==, so 0.0 and -0.0 count as equal here.
bool same(const IncidentMeta& a, const IncidentMeta& b) {
  if (a.SuspectMetrics.size() != b.SuspectMetrics.size()) return false;
  for (const auto& [k, pm] : a.SuspectMetrics) {
    auto it = b.SuspectMetrics.find(k);
    if (it == b.SuspectMetrics.end() || !same(pm, it->second)) return false;
  }
  return a.Kind == b.Kind && a.Timestamp == b.Timestamp && a.Datetime == b.Datetime &&
         a.Hostname == b.Hostname && a.SystemCPU == b.SystemCPU && a.SystemMem == b.SystemMem &&
         a.SuspectPIDs == b.SuspectPIDs && a.SuspectLangs == b.SuspectLangs &&
         a.SuspectServices == b.SuspectServices && a.SuspectHotspots == b.SuspectHotspots &&
         a.Status == b.Status && a.Degraded == b.Degraded && a.ElapsedSec == b.ElapsedSec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(vesk::fuzz::asText(data, size));
  // This decodes the raw input. The reader's verdict is compared below against the decode of the
  // trimmed text instead.
  auto parsed = vesk::model::ParseIncidentMeta(text);

  // Stores the raw input as the meta.jsonl of one incident directory, so that readMeta finds it
  // under the scratch incidents root by that id.
  vesk::fuzz::scratchFile("incidents/20240501-100000-system_cpu/meta.jsonl", text);
  auto read = vesk::web::readMeta(vesk::base::joinPath(vesk::fuzz::scratchDir(), "incidents"),
                                  "20240501-100000-system_cpu");
  auto trimmed = vesk::model::ParseIncidentMeta(std::string(vesk::base::trim(text)));
  // The reader accepts exactly the decodable records whose numbers are finite.
  check(read.ok() == (trimmed.ok() && finite(trimmed.value())));
  if (read.ok()) check(same(read.value(), trimmed.value()));

  // Inputs that fail to decode or carry non-finite numbers stop here. Every other record must
  // survive ToJSON and ParseIncidentMeta unchanged.
  if (!parsed.ok() || !finite(parsed.value())) return 0;
  const IncidentMeta& m = parsed.value();
  std::string line = vesk::model::ToJSON(m);
  // A .jsonl file holds one record per line, so the encoding must contain no newline.
  check(line.find('\n') == std::string::npos);
  auto again = vesk::model::ParseIncidentMeta(line);
  check(again.ok() && same(again.value(), m));
  // Re-encoding the decoded copy must give the same bytes, so the encoding is a fixed point after
  // one trip.
  check(vesk::model::ToJSON(again.value()) == line);

  // The short form written for the console must itself parse as a JSON object.
  vesk::json::Writer w;
  vesk::web::writeBrief(w, "20240501-100000-system_cpu", m);
  auto brief = vesk::json::parse(w.str());
  check(brief && brief->is_object());
  return 0;
}
