// The spool on disk: the file form, modes, files that are not ours, and delivery
// after a restart, once per channel.
#include "notifier/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "logging/capture.h"
#include "notifier/dispatcher.h"
#include "support/robot_receiver.h"
#include "support/temp_dir.h"

namespace vesk::notifier {
namespace {

using testing::RobotReceiver;
using testing::TempDir;
using namespace std::chrono_literals;

SpoolEntry entry(uint64_t id) {
  Message m;
  m.source = Source::Incident;
  m.title = "vesk 触发";
  m.markdown = "## [vesk] web-1 触发 system_cpu\n- <b>&\"quoted\"</b>";
  m.mail = Mail{"[vesk] web-1 报警", "body\r\nline 2"};
  m.webhookJSON = "{\"host\":\"web-1\"}";
  AlertItem a;
  a.alertname = "VeskIncident";
  a.kind = "system_cpu";
  a.severity = "critical";
  a.hotspot = "main.burn (burn.go:12)";
  a.incident = "20240501-120000-system_cpu";
  a.startsAt = 1700000000;
  a.endsAt = 1700000900;
  m.alert = AlertFields{{a}};
  m.consolePath = "/#incidents/20240501-120000-system_cpu";
  return SpoolEntry{id,
                    1700000000123,
                    std::make_shared<const Message>(m),
                    {{Channel::Wecom, 0}, {Channel::Email, 3}}};
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Spool, EntriesRoundTripThroughTheirFiles) {
  TempDir tmp;
  Spool s(tmp.file("log/spool"));
  ASSERT_TRUE(s.Init().ok());
  EXPECT_EQ(modeOf(s.dir()), 0700);
  ASSERT_TRUE(s.Write(entry(18446744073709551615ull)).ok());
  ASSERT_TRUE(s.Write(entry(42)).ok());
  EXPECT_EQ(modeOf(tmp.file("log/spool/42.json")), 0600);
  EXPECT_EQ(names(s.dir()), (std::vector<std::string>{"18446744073709551615.json", "42.json"}));

  std::vector<SpoolEntry> back = s.Load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, 42u);
  EXPECT_EQ(back[1].id, 18446744073709551615ull);
  const SpoolEntry want = entry(42);
  EXPECT_EQ(encodeSpoolEntry(back[0]), encodeSpoolEntry(want));
  const Message& m = *back[0].message;
  EXPECT_EQ(m.source, Source::Incident);
  EXPECT_EQ(m.markdown, want.message->markdown);
  ASSERT_TRUE(m.mail);
  EXPECT_EQ(m.mail->body, "body\r\nline 2");
  EXPECT_EQ(m.webhookJSON, want.message->webhookJSON);
  EXPECT_EQ(m.consolePath, "/#incidents/20240501-120000-system_cpu");
  ASSERT_TRUE(m.alert);
  ASSERT_EQ(m.alert->alerts.size(), 1u);
  EXPECT_EQ(m.alert->alerts[0].hotspot, "main.burn (burn.go:12)");
  EXPECT_EQ(m.alert->alerts[0].endsAt, 1700000900);
  ASSERT_EQ(back[0].pending.size(), 2u);
  EXPECT_EQ(back[0].pending[1].channel, Channel::Email);
  EXPECT_EQ(back[0].pending[1].attempts, 3);
  EXPECT_EQ(back[0].createdMs, 1700000000123);

  ASSERT_TRUE(s.Remove(42).ok());
  ASSERT_TRUE(s.Remove(42).ok());  // gone already: fine
  EXPECT_EQ(s.Load().size(), 1u);
}

// Files we did not write, or that broke, are set aside once each with a warning;
// a leftover of an interrupted write is removed; the good entry still loads.
TEST(Spool, CorruptAndForeignFilesAreSetAside) {
  TempDir tmp;
  Spool s(tmp.path());
  ASSERT_TRUE(s.Write(entry(7)).ok());
  std::string good = encodeSpoolEntry(entry(8));
  const std::pair<const char*, std::string> bad[] = {
      {"8.json", good.substr(0, good.size() / 2)},        // cut short
      {"9.json", good},                                   // id of another file
      {"10.json", "[1,2,3]"},                             // not an object
      {"11.json", "{\"version\":2,\"id\":\"11\"}"},       // another version
      {"notes.txt", "hello"},                             // foreign
      {"12.json", std::string("{\"version\":1,\0", 14)},  // binary
  };
  for (const auto& [name, text] : bad) tmp.write(name, text);
  tmp.write(".tmp-13", "{");
  std::filesystem::create_symlink(tmp.file("7.json"), tmp.file("14.json"));
  tmp.write("15.json.bad", "set aside before");

  logging::Capture log;
  std::vector<SpoolEntry> loaded = s.Load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, 7u);
  EXPECT_EQ(log.lines().size(), 7u);
  for (const auto& l : log.lines()) EXPECT_EQ(l.rfind("[W] notify spool: ", 0), 0u) << l;
  EXPECT_EQ(names(tmp.path()),
            (std::vector<std::string>{"10.json.bad", "11.json.bad", "12.json.bad", "14.json.bad",
                                      "15.json.bad", "7.json", "8.json.bad", "9.json.bad",
                                      "notes.txt.bad"}));
  logging::Capture again;
  EXPECT_EQ(s.Load().size(), 1u);
  EXPECT_TRUE(again.lines().empty());
}

// A leftover temporary name that is a FIFO or a link to a file elsewhere is
// replaced, never opened: the write neither blocks nor writes through the link.
// Entries owned by another user or with a second name are set aside at load.
TEST(Spool, TemporaryNamesAreCreatedAfreshAndForeignEntriesAreRefused) {
  TempDir tmp;
  TempDir elsewhere;
  std::string victim = elsewhere.write("victim", "untouched");
  Spool s(tmp.path());
  ASSERT_EQ(::mkfifo(tmp.file(".tmp-21").c_str(), 0600), 0);
  std::filesystem::create_symlink(victim, tmp.file(".tmp-22"));
  ASSERT_TRUE(s.Write(entry(21)).ok());
  ASSERT_TRUE(s.Write(entry(22)).ok());
  EXPECT_EQ(testing::readAll(victim), "untouched");
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"21.json", "22.json"}));
  EXPECT_EQ(modeOf(tmp.file("21.json")), 0600);

  // A well-formed entry of another user, and one with a second name.
  ASSERT_TRUE(s.Write(entry(23)).ok());
  ASSERT_EQ(::chown(tmp.file("23.json").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::link(tmp.file("22.json").c_str(), tmp.file("24.json").c_str()), 0);
  logging::Capture log;
  std::vector<SpoolEntry> loaded = s.Load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, 21u);
  EXPECT_TRUE(log.hasSubstring("23.json is unusable (owned by uid 65534)"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.hasSubstring("24.json is unusable (a file with a second name)"));
}

Message incident(const std::string& text) {
  Message m;
  m.source = Source::Incident;
  m.title = "vesk 触发";
  m.markdown = text;
  m.webhookJSON = "{\"kind\":\"system_cpu\"}";
  return m;
}

// A robot that is down when the message is handed over and across a restart gets
// it after the restart, once; the webhook that took it before the stop does not get
// it again, and a repeat would carry the same id.
TEST(Spool, PendingMessagesAreDeliveredAfterARestartOncePerChannel) {
  TempDir tmp;
  RobotReceiver rx;
  rx.answer("/wecom", RobotReceiver::Reply::Status(502, "down"));
  Channels c;
  c.wecom = rx.url("/wecom");
  c.webhook = rx.url("/hook");
  DispatcherOptions o;
  o.spoolDir = tmp.file("spool");
  o.retry.first = 10min;  // nothing retried before the stop
  {
    Dispatcher d(c, o);
    EXPECT_TRUE(d.Submit(incident("## first")));
    ASSERT_TRUE(rx.waitFor(2, 10s));
    d.Stop(5s);
    EXPECT_EQ(d.deliveryLog()->Spooled(), 1u);
  }
  EXPECT_EQ(names(tmp.file("spool")).size(), 1u);

  rx.answer("/wecom", RobotReceiver::Reply());
  logging::Capture log;
  Dispatcher again(c, o);
  ASSERT_TRUE(again.Drain(30s));
  EXPECT_TRUE(log.has("[I] notify spool: 1 messages pending from before the start"));
  std::vector<RobotReceiver::Request> wecom, hook;
  for (const auto& r : rx.requests()) (r.path == "/hook" ? hook : wecom).push_back(r);
  ASSERT_EQ(hook.size(), 1u);
  ASSERT_EQ(wecom.size(), 2u);
  EXPECT_EQ(wecom[0].body, wecom[1].body);  // the same message
  EXPECT_TRUE(names(tmp.file("spool")).empty());
  auto entries = again.deliveryLog()->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, DeliveryState::Delivered);
  EXPECT_EQ(entries[0].attempt, 2);  // the count goes on across the restart

  // New ids stay above the spooled ones.
  auto hookBody = json::parse(hook[0].body);
  ASSERT_TRUE(hookBody);
  uint64_t before = std::stoull((*hookBody)["id"].get<std::string>());
  EXPECT_EQ(entries[0].id, before);
  c.wecom.reset();
  Dispatcher third(c, o);
  third.Submit(incident("## second"));
  ASSERT_TRUE(third.Drain(30s));
  auto next = json::parse(rx.requests().back().body);
  ASSERT_TRUE(next);
  EXPECT_GT(std::stoull((*next)["id"].get<std::string>()), before);
}

// A spool file that cannot be brought up to date is removed rather than left
// naming a channel that has delivered since (a restart would repeat it); the
// message goes on from memory.
TEST(Spool, AFailedUpdateLeavesNoStaleFile) {
  TempDir tmp;
  RobotReceiver rx;
  rx.answer("/ding", RobotReceiver::Reply::Slow(300ms));
  rx.answer("/wecom", RobotReceiver::Reply::Status(502, "down"));
  Channels c;
  c.dingtalk = Channels::Dingtalk{rx.url("/ding"), ""};
  c.wecom = rx.url("/wecom");
  DispatcherOptions o;
  o.spoolDir = tmp.path();
  o.retry.first = 10min;
  Dispatcher d(c, o);
  logging::Capture log;
  ASSERT_TRUE(d.Submit(incident("## x")));
  EXPECT_EQ(names(tmp.path()).size(), 1u);
  // From here no file of ours may grow past 64 bytes: every rewrite fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool delivered = false;
  for (int i = 0; i < 200 && !delivered; i++) {
    std::this_thread::sleep_for(50ms);
    for (const auto& e : d.deliveryLog()->Entries())
      delivered = delivered || (e.channel == "dingtalk" && e.state == DeliveryState::Delivered);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(names(tmp.path()).empty());
  EXPECT_TRUE(
      log.hasSubstring("[W] notify spool write failed, pending messages are kept in "
                       "memory only: "))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(d.QueueDepth(), 1u);  // wecom, waiting for its retry
}

// A spooled channel that is no longer configured is dropped (logged), the others go.
TEST(Spool, ChannelsNoLongerConfiguredAreDropped) {
  TempDir tmp;
  Spool s(tmp.path());
  ASSERT_TRUE(s.Write(entry(5)).ok());  // wecom and email
  RobotReceiver rx;
  Channels c;
  c.wecom = rx.url("/wecom");
  DispatcherOptions o;
  o.spoolDir = tmp.path();
  Dispatcher d(c, o);
  ASSERT_TRUE(d.Drain(30s));
  EXPECT_EQ(rx.requests().size(), 1u);
  EXPECT_TRUE(names(tmp.path()).empty());
  std::vector<std::string> states;
  for (const auto& e : d.deliveryLog()->Entries())
    states.push_back(e.channel + " " + deliveryStateName(e.state) + " " + e.reason);
  EXPECT_EQ(states,
            (std::vector<std::string>{"wecom delivered ", "email dropped channel not configured"}));
}

}  // namespace
}  // namespace vesk::notifier
