#include "threat/alert_message.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace vesk::threat {

std::string threatAlertText(const std::string& host, const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  lines.push_back(base::sprintf("## [vesk] 疑似恶意程序/挖矿 · %s", host));
  for (const auto& f : findings) {
    std::string subject = f.PID <= 0 ? f.Name : base::sprintf("%s PID %d", f.Name, f.PID);
    lines.push_back(base::sprintf("- [%s|%s] %s  路径:%s", f.Severity, f.Type, subject, f.Path));
    for (const auto& r : f.Reasons) lines.push_back("    · " + r);
  }
  return base::join(lines, "\n");
}

std::string threatWebhookBody(const std::string& host, const std::vector<Finding>& findings) {
  json::Writer w;
  w.beginObject().field("host", host).key("threats");
  writeFindings(w, findings);
  w.endObject();
  return w.take();
}

notifier::Message threatAlertMessage(const std::string& host,
                                     const std::vector<Finding>& findings) {
  notifier::Message m;
  m.source = notifier::Source::Threat;
  m.title = "vesk 告警";
  m.markdown = threatAlertText(host, findings);
  m.mail = notifier::Mail{
      base::sprintf("[vesk] %s 疑似恶意程序 %d 项", host, static_cast<int64_t>(findings.size())),
      m.markdown};
  m.webhookJSON = threatWebhookBody(host, findings);
  return m;
}

}  // namespace vesk::threat
