/*
 * Serialises a Snapshot into compact JSON through json::Writer, one nested object per metric
 * group. The four list fields go through listOrNull, so an empty list becomes null rather than [].
 * WriteJSON writes into a writer it is given, so a snapshot can be embedded in a larger document.
 * The ToJSON overloads create their own writer and return its text, for one snapshot or for a
 * whole history array.
 */
#include "metrics/snapshot.h"

namespace vesk::metrics {

namespace {

// A list written as null when empty.
template <class T, class F>
void listOrNull(json::Writer& w, std::string_view key, const std::vector<T>& items, F each) {
  w.key(key);
  if (items.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : items) each(item);
  w.endArray();
}

}  // namespace

// The snake_case keys are fixed here, separate from the struct field names, so renaming a field
// leaves the output unchanged while editing a key string changes it.
void WriteJSON(json::Writer& w, const Snapshot& s) {
  w.beginObject();
  w.field("timestamp", s.Timestamp).field("uptime_sec", s.UptimeSec);

  const CPUStats& c = s.CPU;
  w.key("cpu").beginObject();
  w.field("user", c.User).field("system", c.System).field("nice", c.Nice).field("idle", c.Idle);
  w.field("iowait", c.Iowait).field("irq", c.IRQ).field("softirq", c.SoftIRQ);
  w.field("steal", c.Steal).field("used", c.Used);
  w.endObject();

  // Per-core entries carry only name, used and iowait; the other shares exist only in the
  // aggregate cpu object.
  listOrNull(w, "cores", s.Cores, [&](const CoreStat& k) {
    w.beginObject().field("name", k.Name).field("used", k.Used).field("iowait", k.Iowait);
    w.endObject();
  });

  const LoadStats& l = s.Load;
  w.key("load").beginObject();
  w.field("load1", l.Load1).field("load5", l.Load5).field("load15", l.Load15);
  w.field("running", l.Running).field("total", l.Total).field("num_cpu", l.NumCPU);
  w.endObject();

  // The context group uses the shorter keys ctxt_per_sec and intr_per_sec.
  w.key("context").beginObject();
  w.field("ctxt_per_sec", s.Context.ContextSwitchesPerSec);
  w.field("intr_per_sec", s.Context.InterruptsPerSec);
  w.endObject();

  const MemStats& m = s.Mem;
  w.key("mem").beginObject();
  w.field("total_bytes", m.TotalBytes).field("available_bytes", m.AvailableBytes);
  w.field("free_bytes", m.FreeBytes).field("used_bytes", m.UsedBytes);
  w.field("buff_cache_bytes", m.BuffCacheBytes).field("used_pct", m.UsedPct);
  w.field("available_pct", m.AvailablePct);
  w.endObject();

  const SwapStats& sw = s.Swap;
  w.key("swap").beginObject();
  w.field("total_bytes", sw.TotalBytes).field("used_bytes", sw.UsedBytes);
  w.field("used_pct", sw.UsedPct).field("si_per_sec", sw.SiPerSec);
  w.field("so_per_sec", sw.SoPerSec);
  w.endObject();

  listOrNull(w, "disks", s.Disks, [&](const DiskUsage& d) {
    w.beginObject().field("mount", d.Mount).field("fstype", d.Fstype);
    w.field("total_bytes", d.TotalBytes).field("used_bytes", d.UsedBytes);
    w.field("free_bytes", d.FreeBytes).field("used_pct", d.UsedPct).field("free_pct", d.FreePct);
    w.field("inodes_total", d.InodesTotal).field("inodes_free", d.InodesFree);
    w.field("inode_free_pct", d.InodeFreePct);
    w.endObject();
  });

  listOrNull(w, "disk_io", s.DiskIO, [&](const DiskIO& d) {
    w.beginObject().field("device", d.Device).field("reads_per_sec", d.ReadsPerSec);
    w.field("writes_per_sec", d.WritesPerSec).field("read_kb_per_sec", d.ReadKBPerSec);
    w.field("write_kb_per_sec", d.WriteKBPerSec).field("await_ms", d.AwaitMs);
    w.field("util_pct", d.UtilPct);
    w.endObject();
  });

  listOrNull(w, "net", s.Net, [&](const NetStat& n) {
    w.beginObject().field("iface", n.Iface);
    w.field("rx_bytes_per_sec", n.RxBytesPerSec).field("tx_bytes_per_sec", n.TxBytesPerSec);
    w.field("rx_pkts_per_sec", n.RxPktsPerSec).field("tx_pkts_per_sec", n.TxPktsPerSec);
    w.field("rx_errs_per_sec", n.RxErrsPerSec).field("tx_errs_per_sec", n.TxErrsPerSec);
    w.field("rx_drop_per_sec", n.RxDropPerSec).field("tx_drop_per_sec", n.TxDropPerSec);
    w.endObject();
  });

  w.key("tcp").beginObject();
  w.field("established", s.TCP.Established).field("time_wait", s.TCP.TimeWait);
  w.field("close_wait", s.TCP.CloseWait).field("total", s.TCP.Total);
  w.endObject();

  w.key("procs").beginObject();
  w.field("total", s.Procs.Total).field("zombie", s.Procs.Zombie);
  w.field("running", s.Procs.Running);
  w.endObject();

  w.key("fd").beginObject();
  w.field("allocated", s.FD.Allocated).field("max", s.FD.Max).field("usage_pct", s.FD.UsagePct);
  w.endObject();

  w.key("oom").beginObject();
  // kill_total is the cumulative counter; kill_delta is the value the oom rule of Engine::detect
  // reacts to.
  w.field("kill_total", s.OOM.KillTotal).field("kill_delta", s.OOM.KillDelta);
  w.endObject();

  // warming comes last, after all the rates it qualifies.
  w.field("warming", s.Warming);
  w.endObject();
}

std::string ToJSON(const Snapshot& s) {
  json::Writer w;
  WriteJSON(w, s);
  return w.take();
}

std::string ToJSON(const std::vector<SnapshotPtr>& history) {
  // An empty history returns the literal null without building a writer.
  if (history.empty()) return "null";
  json::Writer w;
  w.beginArray();
  for (const auto& s : history) {
    // A null pointer is written as null in its slot, so array positions still match history
    // positions.
    if (s) {
      WriteJSON(w, *s);
    } else {
      w.null();
    }
  }
  w.endArray();
  return w.take();
}

}  // namespace vesk::metrics
