/*
 * Test checks on a traced process, read from /proc. waitForExec polls the exe link until the
 * target has exec'd the expected program. expectReleased inspects every thread's status and stat
 * files to confirm no tracer remains attached and no thread is stopped.
 */
#include "traced_target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "temp_dir.h"

namespace vesk::testing {

void waitForExec(pid_t pid, const std::string& program) {
  const std::filesystem::path want(program);
  const bool bare = program.find('/') == std::string::npos;
  // 300 tries 10 ms apart give the 3 s limit.
  for (int i = 0; i < 300; ++i) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && (bare ? exe.filename() == want : exe == want)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "pid " << pid << " never ran " << program;
}

void expectReleased(pid_t pid) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string tid = task.path().filename();
    EXPECT_NE(readAll(task.path().string() + "/status").find("TracerPid:\t0\n"), std::string::npos)
        << "thread " << tid << " still traced";
    const std::string stat = readAll(task.path().string() + "/stat");
    // rfind finds the last ')', since the command name in parentheses may itself hold ')' or
    // spaces; the state letter follows ") ", at paren + 2.
    const size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos);
    // 't' is a tracing stop and 'T' a stopped thread; either means the target was not left
    // running.
    EXPECT_NE(stat[paren + 2], 't') << stat;
    EXPECT_NE(stat[paren + 2], 'T') << stat;
  }
}

}  // namespace vesk::testing
