/*
 * Tests GoTable's reading of a Go binary's pc-to-line table by checking it against the Go
 * toolchain itself. A suite fixture builds one Go program three ways (with symbols, stripped, and
 * as a stripped position-independent executable) into one shared temp directory, once for all
 * tests. Each test parses the file bytes with GoTable::Parse and compares frames(pc) with what `go
 * tool addr2line` or `go tool objdump` report. Helpers find ELF sections by name, pick evenly
 * spread pcs in .text and turn the innermost frame into the toolchain's file:line text. Further
 * cases damage copies of the table or clear the section headers, then check that parsing fails
 * with a named error or yields bounded, single-line names.
 */
#include "probe/gopclntab.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::probe {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file; a missing or unreadable file gives an empty vector, which the node
// exporter test takes as not installed.
Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Expects a complete 64-bit ELF image: it indexes the section header table from e_shoff and reads
// each name from the section-name string table. It returns null when no section has the name, and
// it is only ever called on intact images.
const Elf64_Shdr* section(const Bytes& file, const char* name) {
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  const char* names = reinterpret_cast<const char*>(file.data() + sh[eh->e_shstrndx].sh_offset);
  for (int i = 0; i < eh->e_shnum; ++i)
    if (std::strcmp(names + sh[i].sh_name, name) == 0) return &sh[i];
  return nullptr;
}

// What the Go toolchain says of each pc: the function containing it (the outermost
// one, inlining aside) and the innermost source position.
struct Oracle {
  // func is the first line addr2line prints for an address and position the second; a func of "?"
  // marks a pc that lies in no function.
  std::string func, position;
};
// The toolchain's addr2line takes the start of .text as the base of the table's
// function addresses; in an externally linked binary C code comes first and the
// runtime's own base (the table header's) lies `skew` bytes later.
std::vector<Oracle> addr2line(const std::string& binary, const std::vector<uint64_t>& pcs,
                              uint64_t skew = 0) {
  // The temp dir holds the pc list and also serves as GOCACHE and HOME, so the toolchain writes
  // nothing outside it.
  testing::TempDir dir;
  std::ostringstream input;
  // Skew is subtracted before asking. With .text at 0x401000 and the table's base at 0x402000,
  // skew is 0x1000, so pc 0x402100 is sent as 0x401100.
  for (uint64_t pc : pcs) input << std::hex << "0x" << pc - skew << "\n";
  const std::string in = dir.write("pcs.txt", input.str());
  // The binary and the input file are passed as $0 and $1, so their paths reach the shell as
  // arguments rather than as command text; exec leaves no extra shell process running.
  testing::RunOutcome r =
      testing::runToEnd({"sh", "-c", "exec go tool addr2line \"$0\" < \"$1\"", binary, in},
                        {"GOCACHE=" + dir.file("gocache"), "HOME=" + dir.path()});
  std::vector<Oracle> out;
  std::istringstream lines(r.output);
  Oracle o;
  while (std::getline(lines, o.func) && std::getline(lines, o.position)) out.push_back(o);
  return out;
}

// The toolchain writes ":-1" for the padding after a function's code.
std::string innermost(const std::vector<GoFrame>& f) {
  // Callers only compare positions after checking that frames exist, so this empty result only
  // guards the helper.
  if (f.empty()) return "";
  if (f.front().file == "?" && f.front().line == 0) return ":-1";
  // front() is the innermost frame, while back() is the outermost one, whose name the tests
  // compare with addr2line's.
  return f.front().file + ":" + std::to_string(f.front().line);
}

// pcs spread over a binary's text, count of them.
std::vector<uint64_t> spread(const Bytes& file, int count) {
  // .text bounds the pcs, so every pc lies in code and none lies in data or in the table itself.
  const Elf64_Shdr* text = section(file, ".text");
  std::vector<uint64_t> pcs;
  // A binary without .text yields no pcs, and the loops over them then check nothing.
  if (text == nullptr) return pcs;
  // The step is sh_size / count, plus 3 on each pc. With count 400 and a section of 0x40000 bytes,
  // the step is 0x28f and the pcs are sh_addr+3, sh_addr+0x292, and so on.
  for (int i = 0; i < count; ++i) pcs.push_back(text->sh_addr + text->sh_size / count * i + 3);
  return pcs;
}

// The Go program with the inlined hot loop, built once with and once without symbols.
class GoTableTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite because the builds are slow; the binaries and the shared build
  // cache stay in dir_ until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string src = std::string(VESK_SOURCE_DIR) + "/tests/support/go/inlined.go";
    // Keeps the builds offline and self-contained: GOPATH and the cache sit in the temp dir, there
    // is no proxy, module mode is off and no GOFLAGS are inherited.
    const std::vector<std::string> env = {"GOCACHE=" + dir_->file("gocache"),
                                          "GOPATH=" + dir_->file("gopath"),
                                          "GOPROXY=off",
                                          "GO111MODULE=off",
                                          "GOFLAGS=",
                                          "HOME=" + dir_->path()};
    // -gcflags=-m makes the compiler print its inlining decisions, which are searched below for
    // mixBits.
    testing::RunOutcome full =
        testing::runToEnd({"go", "build", "-gcflags=-m", "-o", dir_->file("full"), src}, env);
    // -s -w drop the symbol table and debug info, which leaves the pc table as the only source of
    // names.
    testing::RunOutcome stripped = testing::runToEnd(
        {"go", "build", "-ldflags=-s -w", "-o", dir_->file("stripped"), src}, env);
    // Stripped the same way but position-independent, so the table lives in a different section.
    testing::RunOutcome pie = testing::runToEnd(
        {"go", "build", "-buildmode=pie", "-ldflags=-s -w", "-o", dir_->file("pie"), src}, env);
    // A failed build is stored in error_ instead of failing here, so that each test's SetUp skips
    // with the build output attached.
    if (full.status != 0 || stripped.status != 0 || pie.status != 0) {
      error_ = "go build failed: " + full.output + stripped.output + pie.output;
      return;
    }
    // The inline test asserts on this flag, so a compiler that stops inlining gives a plain
    // message instead of a missing frame.
    inlinedByCompiler_ = full.output.find("inlining call to mixBits") != std::string::npos;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!error_.empty()) GTEST_SKIP() << error_;
  }
  static std::string binary(const char* name) { return dir_->file(name); }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static testing::TempDir* dir_;
  static std::string error_;
  static bool inlinedByCompiler_;
};
testing::TempDir* GoTableTest::dir_ = nullptr;
std::string GoTableTest::error_;
bool GoTableTest::inlinedByCompiler_ = false;

TEST_F(GoTableTest, AgreesWithTheToolchainWithAndWithoutSymbols) {
  for (const char* name : {"full", "stripped"}) {
    SCOPED_TRACE(name);
    const Bytes file = readBytes(binary(name));
    Result<GoTable> t = GoTable::Parse(file);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->goVersion(), "1.19");
    EXPECT_TRUE(t->hasInlineTree());
    const std::vector<uint64_t> pcs = spread(file, 400);
    const std::vector<Oracle> want = addr2line(binary(name), pcs);
    ASSERT_EQ(want.size(), pcs.size());
    int named = 0;
    for (size_t i = 0; i < pcs.size(); ++i) {
      const std::vector<GoFrame> got = t->frames(pcs[i]);
      // Where the toolchain names no function, GoTable must return no frames either.
      if (want[i].func == "?") {
        EXPECT_TRUE(got.empty()) << std::hex << pcs[i];
        continue;
      }
      ASSERT_FALSE(got.empty()) << std::hex << pcs[i] << " " << want[i].func;
      // Only the outermost frame can match addr2line's function name; the innermost frame is
      // checked through its position.
      EXPECT_EQ(got.back().func, want[i].func) << std::hex << pcs[i];
      // The outermost frame is the function the code physically belongs to, so it is never an
      // inlined one.
      EXPECT_FALSE(got.back().inlined);
      EXPECT_EQ(innermost(got), want[i].position) << std::hex << pcs[i];
      ++named;
    }
    // Requires more than 300 of the 400 pcs to be named, so a table that names almost nothing
    // cannot pass.
    EXPECT_GT(named, 300);
  }
}

TEST_F(GoTableTest, NamesTheFunctionInlinedIntoMain) {
  ASSERT_TRUE(inlinedByCompiler_) << "the compiler no longer inlines mixBits";
  // The instructions of main.main with their source lines, from the toolchain.
  testing::RunOutcome dump =
      testing::runToEnd({"go", "tool", "objdump", "-s", "^main.main$", binary("full")},
                        {"GOCACHE=" + dir_->file("gocache"), "HOME=" + dir_->path()});
  ASSERT_EQ(dump.status, 0) << dump.output;
  // mixBits's body is lines 13-16 of inlined.go; main.main calls it on line 23.
  uint64_t inlinedPc = 0;
  // Each objdump line starts with a file:line position followed by the instruction address.
  std::istringstream lines(dump.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pos, addr;
    fields >> pos >> addr;
    // Takes the first instruction at inlined.go:13 to :16, which is a 13-character position whose
    // last digit is 3 to 6. For example "inlined.go:14" matches, while "inlined.go:1" and
    // "inlined.go:140" do not.
    if (pos.rfind("inlined.go:1", 0) == 0 && pos.size() == 13 && pos[12] >= '3' && pos[12] <= '6') {
      inlinedPc = std::stoull(addr, nullptr, 16);
      break;
    }
  }
  // A zero address means no instruction of mixBits's body was found in main.main.
  ASSERT_NE(inlinedPc, 0u) << dump.output;
  for (const char* name : {"full", "stripped"}) {
    SCOPED_TRACE(name);
    const Bytes file = readBytes(binary(name));
    Result<GoTable> t = GoTable::Parse(file);
    ASSERT_TRUE(t.ok()) << t.error();
    const std::vector<GoFrame> got = t->frames(inlinedPc);
    // The inlined mixBits must come first as the innermost frame, with main.main second at the
    // line of the call.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].func, "main.mixBits");
    EXPECT_TRUE(got[0].inlined);
    EXPECT_GE(got[0].line, 13);
    EXPECT_LE(got[0].line, 16);
    EXPECT_EQ(got[1].func, "main.main");
    EXPECT_FALSE(got[1].inlined);
    EXPECT_EQ(got[1].line, 23);
    // The file is a full path, so only its suffix is checked.
    EXPECT_NE(got[1].file.find("tests/support/go/inlined.go"), std::string::npos);
  }
}

// A position-independent executable keeps the table in .data.rel.ro.gopclntab (the
// toolchain's own objdump names no lines there); the inlined call is still found.
TEST_F(GoTableTest, PositionIndependentExecutable) {
  const Bytes file = readBytes(binary("pie"));
  Result<GoTable> t = GoTable::Parse(file);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->goVersion(), "1.19");
  EXPECT_TRUE(t->hasInlineTree());
  const Elf64_Shdr* text = section(file, ".text");
  ASSERT_NE(text, nullptr);
  int inlined = 0;
  // The toolchain gives no lines to compare with here, so every second byte of .text is tried and
  // the pcs that resolve to mixBits inlined at main.main:23 are counted.
  for (uint64_t pc = text->sh_addr; pc < text->sh_addr + text->sh_size; pc += 2) {
    const std::vector<GoFrame> f = t->frames(pc);
    if (f.size() == 2 && f[0].func == "main.mixBits" && f[1].func == "main.main" && f[1].line == 23)
      ++inlined;
  }
  EXPECT_GT(inlined, 3);
}

TEST(GoTableDebianTest, NamesFunctionsOfTheStrippedNodeExporter) {
  const std::string path = "/usr/bin/prometheus-node-exporter";
  const Bytes file = readBytes(path);
  // Skipped when the file could not be read.
  if (file.empty()) GTEST_SKIP() << path << " is not installed";
  Result<GoTable> t = GoTable::Parse(file);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->goVersion().empty());
  const Elf64_Shdr* text = section(file, ".text");
  const Elf64_Shdr* tab = section(file, ".gopclntab");
  ASSERT_TRUE(text != nullptr && tab != nullptr);
  // Lies after the 8-byte block that opens the header and two more 8-byte words.
  uint64_t textStart = 0;  // the table header's third word
  std::memcpy(&textStart, &file[tab->sh_offset + 8 + 2 * 8], 8);
  const std::vector<uint64_t> pcs = spread(file, 300);
  // Skew is how far the table's base lies past .text, and addr2line is asked at pc minus skew.
  const std::vector<Oracle> want = addr2line(path, pcs, textStart - text->sh_addr);
  ASSERT_EQ(want.size(), pcs.size());
  int exporter = 0;
  for (size_t i = 0; i < pcs.size(); ++i) {
    const std::vector<GoFrame> got = t->frames(pcs[i]);
    // Pcs the toolchain cannot name are skipped here rather than required to have no frames.
    if (want[i].func == "?") continue;
    ASSERT_FALSE(got.empty()) << std::hex << pcs[i];
    EXPECT_EQ(got.back().func, want[i].func);
    EXPECT_EQ(innermost(got), want[i].position);
    if (got.back().func.find("node_exporter/collector.") != std::string::npos) ++exporter;
  }
  // More than 5 outermost frames must belong to the exporter's collector package.
  EXPECT_GT(exporter, 5);
}

// Copies of the stripped binary damaged in one way each: every one fails cleanly
// or parses to frames that stay bounded and on one line.
TEST_F(GoTableTest, DamagedTablesFailOrStayBounded) {
  const Bytes good = readBytes(binary("stripped"));
  const Elf64_Shdr* tab = section(good, ".gopclntab");
  ASSERT_NE(tab, nullptr);
  // t0 is the table's file offset. The damage lambdas address header word k at t0 + 8 + 8*k, that
  // is, after the header's first 8 bytes.
  const uint64_t t0 = tab->sh_offset;
  // Writes the value in host byte order.
  auto put64 = [](Bytes& b, uint64_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* error;  // "" when parsing may succeed
  } cases[] = {
      {"not ELF", [](Bytes& b) { b[1] = 'X'; }, "not an ELF file"},
      {"empty", [](Bytes& b) { b.clear(); }, "not an ELF file"},
      {"cut inside the table", [&](Bytes& b) { b.resize(t0 + tab->sh_size / 2); }, "damaged"},
      {"cut after the header", [&](Bytes& b) { b.resize(t0 + 20); }, "damaged"},
      {"unknown magic", [&](Bytes& b) { b[t0] = 0xfb; }, "unknown function table magic"},
      {"huge function count", [&](Bytes& b) { put64(b, t0 + 8, 1ull << 40); }, "damaged"},
      {"function list past the end", [&](Bytes& b) { put64(b, t0 + 8 + 7 * 8, tab->sh_size - 8); },
       "damaged"},
      {"name table offset past the end", [&](Bytes& b) { put64(b, t0 + 8 + 3 * 8, 1ull << 62); },
       "damaged"},
      {"no section headers and no table",
       [&](Bytes& b) {
         // Clearing e_shoff removes the section headers, and zeroing the first magic byte hides
         // the table as well, so Parse must fail with an error that mentions the function table.
         reinterpret_cast<Elf64_Ehdr*>(b.data())->e_shoff = 0;
         b[t0] = 0;
       },
       "function table"},
      {"names without ends, with control bytes",
       [&](Bytes& b) {
         // Header words 3 and 4 give the offsets from t0 of the name table and of the data after
         // it. Every byte between them becomes 'A', or '\n' at each offset divisible by 7, so no
         // name has a NUL end and names contain newlines.
         const uint64_t names = t0 + *reinterpret_cast<const uint64_t*>(&b[t0 + 8 + 3 * 8]);
         const uint64_t cu = t0 + *reinterpret_cast<const uint64_t*>(&b[t0 + 8 + 4 * 8]);
         for (uint64_t i = names; i < cu; ++i) b[i] = i % 7 == 0 ? '\n' : 'A';
       },
       ""},
      {"line tables overwritten",
       [&](Bytes& b) {
         // Word 6 locates the line tables; up to 200000 bytes from there, stopping at the file's
         // end, become 0xff.
         const uint64_t pctab = t0 + *reinterpret_cast<const uint64_t*>(&b[t0 + 8 + 6 * 8]);
         for (uint64_t i = 0; i < 200000 && pctab + i < b.size(); ++i) b[pctab + i] = 0xff;
       },
       ""},
      {"function offsets shifted",
       [&](Bytes& b) {
         // Word 7 locates the function list; the byte at offset 4 of each of its first 4000 8-byte
         // entries is flipped with 0x5a.
         const uint64_t ftab = t0 + *reinterpret_cast<const uint64_t*>(&b[t0 + 8 + 7 * 8]);
         for (uint64_t i = 0; i < 4000; ++i) b[ftab + 8 * i + 4] ^= 0x5a;
       },
       ""},
  };
  // The pcs are taken from the good image, because some damaged copies have no usable section
  // headers.
  const std::vector<uint64_t> pcs = spread(good, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    c.damage(bad);
    Result<GoTable> t = GoTable::Parse(bad);
    // A case that names an error must fail with it. A case with "" may fail, but if it parses,
    // every frame it gives is checked.
    if (*c.error != '\0') {
      ASSERT_FALSE(t.ok());
      EXPECT_NE(t.error().find(c.error), std::string::npos) << t.error();
      continue;
    }
    if (!t.ok()) continue;
    for (uint64_t pc : pcs) {
      for (const GoFrame& f : t->frames(pc)) {
        // Names must stay within 4*512+3 bytes even when they have no NUL end.
        EXPECT_LE(f.func.size(), 4 * 512 + 3);
        // The newlines planted in the names must never reach a function or file name.
        EXPECT_EQ(f.func.find('\n'), std::string::npos);
        EXPECT_EQ(f.file.find('\n'), std::string::npos);
      }
    }
  }
}

TEST_F(GoTableTest, FindsTheTableWithoutSectionHeaders) {
  const Bytes good = readBytes(binary("stripped"));
  Bytes bare = good;
  auto* eh = reinterpret_cast<Elf64_Ehdr*>(bare.data());
  // All three header fields are cleared, so Parse cannot use the section headers at all.
  eh->e_shoff = 0;
  eh->e_shnum = 0;
  eh->e_shstrndx = 0;
  Result<GoTable> withSections = GoTable::Parse(good);
  Result<GoTable> without = GoTable::Parse(bare);
  ASSERT_TRUE(withSections.ok()) << withSections.error();
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_EQ(without->goVersion(), "1.19");
  EXPECT_TRUE(without->hasInlineTree());
  for (uint64_t pc : spread(good, 100)) {
    const std::vector<GoFrame> a = withSections->frames(pc), b = without->frames(pc);
    // The parse without headers must give the same frames, with the same func, file and line, as
    // the parse that used them.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].func, b[i].func);
      EXPECT_EQ(a[i].file, b[i].file);
      EXPECT_EQ(a[i].line, b[i].line);
    }
  }
}

}  // namespace
}  // namespace vesk::probe
