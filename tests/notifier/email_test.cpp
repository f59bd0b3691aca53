// E-mail: the message layout, and submissions to a real SMTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/crypto.h"
#include "notifier/notifier.h"
#include "support/ports.h"
#include "support/smtp_fixture.h"
#include "support/temp_dir.h"

// Settings and server options are written as designated initializers that name
// only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vesk::notifier {
namespace {

using testing::SmtpServer;
using namespace std::chrono_literals;

// Splits on CRLF and drops the separators; a tail with no CRLF after it is kept with "<no CRLF>"
// appended, so a message that does not end in CRLF shows up in the comparison.
std::vector<std::string> crlfLines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t e = s.find("\r\n", at);
    if (e == std::string::npos) {
      out.push_back(s.substr(at) + "<no CRLF>");
      break;
    }
    out.push_back(s.substr(at, e - at));
    at = e + 2;
  }
  return out;
}

// Any character outside printable ASCII, including CR, LF and tab, turns the whole value into a
// single UTF-8 base64 encoded word; text that already looks like an encoded word is encoded too,
// so it cannot pass through as one.
TEST(EncodeHeader, EncodesAnythingBeyondPrintableAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[vesk] web-1 process_cpu 报警",
       "=?UTF-8?B?" + base::base64("[vesk] web-1 process_cpu 报警") + "?="},
      {"plain ascii (CPU 91% / MEM 40%)", "plain ascii (CPU 91% / MEM 40%)"},
      {"x\r\nBcc: victim@example.com",
       "=?UTF-8?B?" + base::base64("x\r\nBcc: victim@example.com") + "?="},
      {"tab\there", "=?UTF-8?B?dGFiCWhlcmU=?="},
      {"h: =?UTF-8?B?5Lq6?=", "=?UTF-8?B?" + base::base64("h: =?UTF-8?B?5Lq6?=") + "?="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeHeader(c.in), c.out);
  std::string longSubject(200, 'x');
  longSubject += "告警";
  // 200 ASCII bytes followed by non-ASCII text still become one unbroken word, with no line
  // folding.
  std::string enc = encodeHeader(longSubject);
  EXPECT_EQ(enc.find_first_of("\r\n "), std::string::npos);  // one word, never folded
}

// TZ is set for the whole process so the Date header is rendered at a fixed +0800 offset.
TEST(BuildMessage, HeadersAndBase64BodyInCrlfLines) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  std::string body(100, 'a');
  // The recipients are joined as "a, b" on a single To line.
  std::string m = buildMessage("vesk@example.com", {"a@example.com", "b@example.com"}, "告警", body,
                               1714610096);  // 2024-05-02 00:34:56 UTC
  auto lines = crlfLines(m);
  std::string b64 = base::base64(body);
  // 100 bytes encode to 4 * ceil(100 / 3) = 136 characters, wrapped into lines of 76 and 136 - 76
  // = 60.
  ASSERT_EQ(b64.size(), 136u);
  std::vector<std::string> want = {"From: vesk@example.com",
                                   "To: a@example.com, b@example.com",
                                   "Subject: =?UTF-8?B?5ZGK6K2m?=",
                                   "Date: Thu, 02 May 2024 08:34:56 +0800",
                                   "MIME-Version: 1.0",
                                   "Content-Type: text/plain; charset=UTF-8",
                                   "Content-Transfer-Encoding: base64",
                                   "",
                                   b64.substr(0, 76),
                                   b64.substr(76)};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(lines.back().size(), 60u);
}

TEST(SendEmail, IncompleteOrUnsafeSettingsFailWithoutConnecting) {
  // Port 1 is used only by the connection cases; each case here must fail before any connection is
  // made.
  EmailSettings base{.host = "127.0.0.1", .port = 1, .from = "a@b", .to = {"c@d"}};
  struct Case {
    const char* name;
    void (*change)(EmailSettings&);
    std::string want;
  } cases[] = {
      {"no host", [](EmailSettings& s) { s.host = ""; }, "email 配置不完整(host/from/to)"},
      {"no from", [](EmailSettings& s) { s.from = ""; }, "email 配置不完整(host/from/to)"},
      {"no recipients", [](EmailSettings& s) { s.to.clear(); }, "email 配置不完整(host/from/to)"},
      {"recipient with CRLF", [](EmailSettings& s) { s.to = {"c@d\r\nRCPT TO:<x@y>"}; },
       "invalid recipient address \"c@d\\r\\nRCPT TO:<x@y>\""},
      {"sender with LF", [](EmailSettings& s) { s.from = "a@b\nBcc: x@y"; },
       "invalid sender address \"a@b\\nBcc: x@y\""},
  };
  // A missing host, sender or recipient gives the same message; a CR or LF in an address is
  // refused with the address quoted and escaped.
  for (const auto& c : cases) {
    EmailSettings s = base;
    c.change(s);
    Reply r = SendEmail("s", "b", s);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(textOf(r), c.want) << c.name;
  }
}

// Nothing listens on the port, so the refusal must arrive well before the 5 s timeout rather than
// by waiting it out.
TEST(SendEmail, ServerDownFailsPromptly) {
  auto start = std::chrono::steady_clock::now();
  Reply r = SendEmail("s", "b",
                      {.host = "127.0.0.1",
                       .port = testing::unusedLoopbackPort(),
                       .from = "a@b",
                       .to = {"c@d"},
                       .timeout = 5000ms});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(textOf(r).find("connect"), std::string::npos) << textOf(r);
  // The bound equals the timeout, so the test fails if the client waits out the timeout instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a certificate no server can offer TLS, so the test is skipped rather than failed.
    cert_ = testing::makeTestCert(certDir_.path(), {"127.0.0.2"});
    if (!cert_.error.empty()) GTEST_SKIP() << cert_.error;
  }
  // Starts a server; skips the test when the machine cannot run one.
  std::unique_ptr<SmtpServer> start(SmtpServer::Options o) {
    // start never skips on its own; START_OR_SKIP checks ok() after the server has started.
    o.cert = cert_;
    auto s = std::make_unique<SmtpServer>(o);
    return s;
  }
  // caFile trusts the test certificate, so STARTTLS and implicit TLS verify against it; the 20 s
  // timeout gives a loaded machine plenty of room.
  EmailSettings settings(const SmtpServer& srv, const std::string& host = "127.0.0.1") {
    EmailSettings s;
    s.host = host;
    s.port = srv.port();
    s.from = "vesk@example.com";
    s.to = {"ops@example.com", "dev@example.com"};
    s.caFile = cert_.certFile;
    s.timeout = 20000ms;
    return s;
  }
  // Prefix match over the server's event log, for example "AUTH" matching any AUTH command.
  static bool hasEvent(const SmtpServer& srv, const std::string& prefix) {
    for (const auto& e : srv.events())
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Members are destroyed in reverse order, so cert_ goes before the directory that holds its
  // files.
  testing::TempDir certDir_;
  testing::TestCert cert_;
};

// GTEST_SKIP returns from the enclosing function, which is why this is a macro used in the test
// body and not part of start.
#define START_OR_SKIP(var, ...)  \
  auto var = start(__VA_ARGS__); \
  if (!var->ok()) GTEST_SKIP() << var->error();

TEST_F(SmtpTest, PlainSubmissionDeliversTheWholeMessage) {
  START_OR_SKIP(srv, {});
  // The CRLF and Bcc line in the subject must end up inside the encoded word, never as a header of
  // their own.
  std::string subject = "[vesk] web-1 process_cpu 报警 (CPU 91% / MEM 40%)\r\nBcc: evil@x";
  std::string body = "## [vesk] web-1 触发 process_cpu\n- 时间: 2024\n\n" + std::string(40, '=') +
                     "\n\n.leading dot line\n" + std::string(300, 'z');
  Reply r = SendEmail(subject, body, settings(*srv));
  ASSERT_TRUE(r.ok()) << textOf(r);
  EXPECT_EQ(textOf(r), "ok");
  auto msgs = srv->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].mailFrom, "vesk@example.com");
  EXPECT_EQ(msgs[0].rcptTos, (std::vector<std::string>{"ops@example.com", "dev@example.com"}));
  EXPECT_FALSE(msgs[0].tls);

  auto lines = crlfLines(msgs[0].data);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "From: vesk@example.com");
  EXPECT_EQ(lines[1], "To: ops@example.com, dev@example.com");
  ASSERT_EQ(lines[2].rfind("Subject: =?UTF-8?B?", 0), 0u);
  // 19 is the length of "Subject: =?UTF-8?B?" and the final 2 drop "?=".
  std::string word = lines[2].substr(19, lines[2].size() - 19 - 2);
  EXPECT_EQ(testing::base64Decode(word), subject);
  EXPECT_EQ(lines[3].rfind("Date: ", 0), 0u);
  EXPECT_EQ(lines[7], "");
  for (const auto& l : lines) EXPECT_NE(l.rfind("Bcc:", 0), 0u);
  std::string joined;
  for (size_t i = 8; i < lines.size(); i++) {
    EXPECT_LE(lines[i].size(), 76u);
    joined += lines[i];
  }
  EXPECT_EQ(testing::base64Decode(joined), body);
  // This server offers no STARTTLS, so the whole session stays in plain text.
  EXPECT_TRUE(hasEvent(*srv, "EHLO localhost tls=False"));
}

TEST_F(SmtpTest, StartTLSIsUsedWhenOfferedAndVerified) {
  START_OR_SKIP(srv, {.starttls = true, .auth = "alert:pw-Secret-1"});
  EmailSettings s = settings(*srv);
  s.username = "alert";
  s.password = "pw-Secret-1";
  Reply r = SendEmail("s", "b", s);
  ASSERT_TRUE(r.ok()) << textOf(r);
  auto msgs = srv->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_EQ(msgs[0].login, "alert");
  EXPECT_TRUE(hasEvent(*srv, "AUTH PLAIN tls=True login=alert ok=True"));

  // Without trusting the test CA the upgrade fails; there is no fallback to plain.
  s.caFile = "";
  r = SendEmail("s", "b", s);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(textOf(r).find("certificate"), std::string::npos) << textOf(r);
  EXPECT_EQ(srv->messages().size(), 1u);
}

TEST_F(SmtpTest, CredentialsNeverTravelUnencryptedToARemoteHost) {
  // 127.0.0.2 is loopback, but not one of the names treated as this host.
  START_OR_SKIP(plain, {.host = "127.0.0.2", .auth = "alert:pw-Secret-1", .authPlainOk = true});
  EmailSettings s = settings(*plain, "127.0.0.2");
  s.username = "alert";
  s.password = "pw-Secret-1";
  Reply r = SendEmail("s", "b", s);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(textOf(r).find("refusing to send credentials without TLS"), std::string::npos)
      << textOf(r);
  EXPECT_FALSE(hasEvent(*plain, "AUTH"));
  EXPECT_TRUE(plain->messages().empty());

  START_OR_SKIP(tls, {.host = "127.0.0.2", .starttls = true, .auth = "alert:pw-Secret-1"});
  // Without a username the plain or TLS path needs no login; reusing s below sends its credentials
  // to the TLS server.
  r = SendEmail("s", "b", settings(*tls, "127.0.0.2"));  // no login: fine over either
  ASSERT_TRUE(r.ok()) << textOf(r);
  s.port = tls->port();
  r = SendEmail("s", "b", s);
  ASSERT_TRUE(r.ok()) << textOf(r);
  EXPECT_TRUE(hasEvent(*tls, "AUTH PLAIN tls=True login=alert ok=True"));
}

TEST_F(SmtpTest, LocalServerMayTakeCredentialsInTheClear) {
  START_OR_SKIP(srv, {.auth = "alert:pw-Secret-1", .authPlainOk = true, .requireAuth = true});
  EmailSettings s = settings(*srv);
  s.username = "alert";
  s.password = "pw-Secret-1";
  Reply r = SendEmail("s", "b", s);
  ASSERT_TRUE(r.ok()) << textOf(r);
  EXPECT_TRUE(hasEvent(*srv, "AUTH PLAIN tls=False login=alert ok=True"));
  EXPECT_EQ(srv->messages().at(0).login, "alert");

  s.password = "wrong-pw-77";
  r = SendEmail("s", "b", s);
  EXPECT_FALSE(r.ok());
  // The server's 535 code reaches the reason text, but the password sent does not.
  EXPECT_NE(textOf(r).find("535"), std::string::npos) << textOf(r);
  EXPECT_EQ(textOf(r).find("wrong-pw-77"), std::string::npos) << textOf(r);
  EXPECT_EQ(srv->messages().size(), 1u);
}

TEST_F(SmtpTest, TheMechanismIsOneTheServerOffers) {
  // A server offering only LOGIN, over STARTTLS and, on this host, in the clear.
  START_OR_SKIP(tls, {.starttls = true, .auth = "alert:pw-Secret-1", .authOnly = "LOGIN"});
  START_OR_SKIP(
      local,
      {.auth = "alert:pw-Secret-1", .authPlainOk = true, .requireAuth = true, .authOnly = "LOGIN"});
  // The same check runs against the STARTTLS server and the local plain one: only AUTH LOGIN may
  // appear.
  for (auto* srv : {tls.get(), local.get()}) {
    EmailSettings s = settings(*srv);
    s.username = "alert";
    s.password = "pw-Secret-1";
    Reply r = SendEmail("s", "b", s);
    ASSERT_TRUE(r.ok()) << textOf(r);
    EXPECT_TRUE(hasEvent(*srv, "AUTH LOGIN")) << ::testing::PrintToString(srv->events());
    EXPECT_FALSE(hasEvent(*srv, "AUTH PLAIN"));
    EXPECT_EQ(srv->messages().at(0).login, "alert");
  }
  // The rule on clear text holds whatever the mechanism: a remote host offering
  // LOGIN without TLS gets no credentials.
  START_OR_SKIP(
      remote,
      {.host = "127.0.0.2", .auth = "alert:pw-Secret-1", .authPlainOk = true, .authOnly = "LOGIN"});
  EmailSettings s = settings(*remote, "127.0.0.2");
  s.username = "alert";
  s.password = "pw-Secret-1";
  Reply r = SendEmail("s", "b", s);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(textOf(r).find("refusing to send credentials without TLS"), std::string::npos)
      << textOf(r);
  EXPECT_FALSE(hasEvent(*remote, "AUTH"));
}

TEST_F(SmtpTest, ALoginIsRequiredToBeOfferedOnThePlainPath) {
  // With credentials configured and no AUTH offered on a plain connection, the client gives up
  // before MAIL instead of sending without a login.
  START_OR_SKIP(srv, {});  // offers no AUTH at all
  EmailSettings s = settings(*srv);
  s.username = "alert";
  s.password = "pw-Secret-1";
  Reply r = SendEmail("s", "b", s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(textOf(r), "smtp server does not offer AUTH; message not sent");
  EXPECT_TRUE(srv->messages().empty());
  EXPECT_FALSE(hasEvent(*srv, "MAIL"));
}

TEST_F(SmtpTest, ImplicitTLS) {
  START_OR_SKIP(srv, {.implicitTLS = true, .auth = "alert:pw-Secret-1"});
  EmailSettings s = settings(*srv);
  s.useTLS = true;
  s.username = "alert";
  s.password = "pw-Secret-1";
  Reply r = SendEmail("主题", "正文", s);
  ASSERT_TRUE(r.ok()) << textOf(r);
  auto msgs = srv->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_EQ(msgs[0].login, "alert");
  EXPECT_TRUE(hasEvent(*srv, "EHLO localhost tls=True"));

  // An implicit-TLS server that offers no AUTH takes the message without a login.
  START_OR_SKIP(noAuth, {.implicitTLS = true});
  s.port = noAuth->port();
  r = SendEmail("s", "b", s);
  ASSERT_TRUE(r.ok()) << textOf(r);
  EXPECT_EQ(noAuth->messages().at(0).login, "");

  // The plain dialogue against a TLS port is an error, not a hang.
  s.useTLS = false;
  s.username = "";
  s.timeout = 1000ms;
  r = SendEmail("s", "b", s);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vesk::notifier
