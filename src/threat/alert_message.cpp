/*
 * Turns a host name and a list of threat findings into the texts of one notification. Every
 * outside value passes through bounded, which cuts it at a UTF-8 boundary and escapes it with a
 * function the caller picks. alertText builds the line list shared by the Markdown and mail
 * bodies, and the title is built around one lead finding. threatAlertMessage assembles the title,
 * both bodies, the webhook JSON and the Alertmanager items.
 */
#include "threat/alert_message.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace vesk::threat {

namespace {

// Names, paths and reasons come from what users can place on the host (file and
// process names, link targets, file contents): each is cut so one finding stays a
// few lines, then escaped so it shows as written and cannot add lines, tags or links.
constexpr size_t kFieldMax = 256;
constexpr size_t kReasonsMax = 8;

using Escape = std::string (*)(std::string_view);

// At most max bytes of s, cut at a UTF-8 character boundary and marked with "…",
// escaped for where it goes (Markdown for the robots, plain text for the mail).
std::string bounded(std::string_view s, Escape escape, size_t max = kFieldMax) {
  // The cut is made before escaping, so the limit counts source bytes, and the escaped result may
  // be longer than max.
  std::string out(s.size() > max ? s.substr(0, max) : s);
  bool cut = s.size() > max;
  if (cut) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
  }
  return escape(out) + (cut ? "…" : "");
}

std::string alertText(const std::string& host, const std::vector<Finding>& findings,
                      Escape escape) {
  std::vector<std::string> lines;
  lines.push_back(base::sprintf("## [vesk] 疑似恶意程序/挖矿 · %s", host));
  for (const auto& f : findings) {
    std::string name = bounded(f.Name, escape);
    // A PID of 0 or below means the finding has no process (file findings), so only the name is
    // shown.
    std::string subject = f.PID <= 0 ? name : base::sprintf("%s PID %d", name, f.PID);
    lines.push_back(base::sprintf("- [%s|%s] %s  路径:%s", f.Severity, f.Type, subject,
                                  bounded(f.Path, escape)));
    // At most kReasonsMax reasons are listed, and the rest are counted in one closing line. For
    // example, 11 reasons show 8 lines plus a count of 3.
    for (size_t i = 0; i < f.Reasons.size() && i < kReasonsMax; ++i) {
      lines.push_back("    · " + bounded(f.Reasons[i], escape));
    }
    if (f.Reasons.size() > kReasonsMax) {
      lines.push_back(base::sprintf("    · (另有 %d 条)",
                                    static_cast<int64_t>(f.Reasons.size() - kReasonsMax)));
    }
  }
  return base::join(lines, "\n");
}

constexpr size_t kTitleNameMax = 48;

}  // namespace

std::string threatAlertTitle(const std::string& host, const std::vector<Finding>& findings) {
  if (findings.empty()) return host + ": 疑似恶意程序";
  // The lead is the first high finding, or the first finding when none is high.
  const Finding* lead = &findings.front();
  for (const auto& f : findings) {
    if (f.Severity == "high") {
      lead = &f;
      break;
    }
  }
  std::string title =
      host + ": 疑似恶意程序 " +
      bounded(lead->Name.empty() ? lead->Path : lead->Name, base::escapeControl, kTitleNameMax);
  if (lead->PID > 0) title += base::sprintf(" (PID %d)", lead->PID);
  if (findings.size() > 1)
    title += base::sprintf(" 等 %d 项", static_cast<int64_t>(findings.size()));
  return title;
}

std::string threatAlertText(const std::string& host, const std::vector<Finding>& findings) {
  return alertText(host, findings, base::escapeMarkdown);
}

std::string threatWebhookBody(const std::string& host, const std::vector<Finding>& findings) {
  json::Writer w;
  w.beginObject().field("host", host).key("threats");
  writeFindings(w, findings);
  w.endObject();
  return w.take();
}

notifier::AlertFields threatAlertFields(const std::string& host,
                                        const std::vector<Finding>& findings) {
  notifier::AlertFields out;
  for (const auto& f : findings) {
    notifier::AlertItem a;
    a.alertname = "VeskThreat";
    a.instance = host;
    a.kind = f.Type;
    // Only "high" maps to critical; any other severity becomes warning.
    a.severity = f.Severity == "high" ? "critical" : "warning";
    a.target = bounded(f.Path.empty() ? f.Name : f.Path, base::escapeControl);
    std::string name = bounded(f.Name, base::escapeControl);
    a.summary = f.PID <= 0 ? base::sprintf("%s score=%d", name, f.Score)
                           : base::sprintf("%s PID %d score=%d", name, f.PID, f.Score);
    std::vector<std::string> reasons;
    for (size_t i = 0; i < f.Reasons.size() && i < kReasonsMax; ++i)
      reasons.push_back(bounded(f.Reasons[i], base::escapeControl));
    a.description = base::join(reasons, "\n");
    // Time is a double, and startsAt takes it truncated to a whole number.
    a.startsAt = static_cast<int64_t>(f.Time);
    a.consolePath = "/#security";
    out.alerts.push_back(std::move(a));
  }
  return out;
}

notifier::Message threatAlertMessage(const std::string& host,
                                     const std::vector<Finding>& findings) {
  notifier::Message m;
  m.source = notifier::Source::Threat;
  m.title = threatAlertTitle(host, findings);
  m.markdown = threatAlertText(host, findings);
  // The mail body reuses alertText with control escaping in place of Markdown escaping.
  m.mail = notifier::Mail{"[vesk] " + m.title, alertText(host, findings, base::escapeControl)};
  m.webhookJSON = threatWebhookBody(host, findings);
  m.alert = threatAlertFields(host, findings);
  return m;
}

}  // namespace vesk::threat
