/*
 * Tests StatfsProber, which runs a statfs function for each mount under a time limit. A call that
 * does not return in time leaves its mount out, warns once, and is not started again until it
 * finishes; the other mounts keep being measured meanwhile. The fake counts calls per path, so
 * each result shows whether it came from a fresh call.
 */
#include "procfs/statfs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "support/temp_dir.h"

namespace vesk::procfs {
namespace {

// A statfs stand-in: "/hung" blocks until the gate opens, "/bad" fails, anything
// else answers with its call count in blocks.
struct Fake {
  // The fake is shared by the test and the lambda through a shared_ptr, so it outlives helper
  // threads still blocked inside it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::map<std::string, int> calls;
};

StatfsFunc fakeStatfs(const std::shared_ptr<Fake>& fake) {
  return [fake](const std::string& m) -> std::optional<FsStats> {
    std::unique_lock lock(fake->mu);
    // The count is raised before the call blocks, so the hung call is already recorded as call 1.
    int n = ++fake->calls[m];
    if (m == "/hung") fake->cv.wait(lock, [&] { return fake->open; });
    if (m == "/bad") return std::nullopt;
    // blocks carries the call number, so 1 means the first call for that path and 2 the second.
    return FsStats{4096, static_cast<uint64_t>(n), 0, 0, 0, 0};
  };
}

TEST(StatfsProber, HungMountCostsOneTimeoutAndReturnsWhenItsCallDoes) {
  auto fake = std::make_shared<Fake>();
  std::vector<std::string> warnings;
  StatfsProber prober(fakeStatfs(fake), std::chrono::milliseconds(100),
                      [&](const std::string& m) { warnings.push_back(m); });
  std::vector<std::string> mounts = {"/a", "/hung", "/bad", "/b"};

  // The /hung call times out after 100 ms and /bad fails; both give no value.
  auto first = prober.Measure(mounts);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0]->blocks, 1u);
  EXPECT_FALSE(first[1]);
  EXPECT_FALSE(first[2]);
  EXPECT_EQ(first[3]->blocks, 1u);  // measured by a fresh helper
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "statfs /hung has not returned after 100 ms; mount left out until it does"}));

  // /b has been called twice, but /hung was neither called again nor warned about again.
  auto again = prober.Measure(mounts);  // still hung: not called again, not warned again
  EXPECT_FALSE(again[1]);
  EXPECT_EQ(again[3]->blocks, 2u);
  EXPECT_EQ(warnings.size(), 1u);
  {
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(fake->calls["/hung"], 1);
    fake->open = true;
  }
  fake->cv.notify_all();

  // Polls up to 200 times at 10 ms, about 2 s, until the released call finishes and /hung is
  // measured again.
  std::optional<FsStats> back;
  for (int i = 0; i < 200 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    back = prober.Measure({"/hung"})[0];
  }
  ASSERT_TRUE(back);
  // 2 shows that after the blocked call returned, a fresh call was made for this Measure.
  EXPECT_EQ(back->blocks, 2u);
}

TEST(StatfsProber, RealStatfsOfATempDir) {
  vesk::testing::TempDir dir;
  StatfsProber prober;
  // The default prober uses the real statfs; a missing path gives no value.
  auto m = prober.Measure({dir.path(), dir.file("missing")});
  ASSERT_TRUE(m[0]);
  EXPECT_GT(m[0]->blocks, 0u);
  EXPECT_GT(m[0]->frsize, 0u);
  EXPECT_FALSE(m[1]);
}

}  // namespace
}  // namespace vesk::procfs
