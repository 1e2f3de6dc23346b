// The installed tree and the Debian package, as a sysop gets them: the
// licence in Debian's copyright format, lintian finding no error, the
// manual page naming the sample node where each install puts it, and the
// build the README's Installing steps make.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/outside_programs.h"

namespace lorvane::e2e {
namespace {

using namespace std::chrono_literals;

// Packing and lintian take seconds, more on a busy machine.
constexpr auto PROGRAM_WAIT = 120s;

// Runs `argv` (its program found on PATH) in `dir` to its end; its output,
// or a failure with it.
::testing::AssertionResult ran(std::vector<std::string> argv, const NodeDir& dir,
                               const std::string& logName, std::string* output = nullptr) {
  argv[0] = findProgram(argv[0]);
  Helper program(argv, dir.path(), dir.file(logName));
  if (!program.waitExit(PROGRAM_WAIT)) return ::testing::AssertionFailure() << argv[0] << " did not end";
  if (output != nullptr) *output = program.log();
  if (!program.exitedZero()) return ::testing::AssertionFailure() << argv[0] << " failed:\n" << program.log();
  return ::testing::AssertionSuccess();
}

// Each line of `text` that begins with `tag`.
std::string linesTagged(const std::string& text, const std::string& tag) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, tag.size(), tag) == 0) kept += text.substr(start, end + 1 - start);
    start = end + 1;
  }
  return kept;
}

// The manual page installed under `root` (share/man/man1), as roff text:
// unpacked when it was installed compressed.
std::string manualUnder(const std::string& root, const NodeDir& dir) {
  const std::string page = root + "/share/man/man1/lorvane.1";
  if (!std::filesystem::exists(page + ".gz")) return readFileOf(page);
  std::string text;
  if (!ran({"gzip", "-dc", page + ".gz"}, dir, "gunzip.log", &text)) return "";
  return text;
}

// `path` as the manual's roff writes it, each '-' as "\-".
std::string inRoff(const std::string& path) {
  std::string roff;
  for (char c : path) roff += c == '-' ? std::string("\\-") : std::string(1, c);
  return roff;
}

TEST(Package, CarriesTheLicenceAndLintianFindsNoError) {
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian"}) {
    ASSERT_NE(findProgram(tool), "") << tool << " is not installed; scripts/install-deps installs it";
  }
  NodeDir scratch;

  // The package is made by the install rules, so its tree is theirs too;
  // nothing is written into the build directory.
  ASSERT_TRUE(ran({"cpack", "--config", std::string(LORVANE_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                   scratch.file("deb")},
                  scratch, "cpack.log"));
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.file("deb"))) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_NE(deb, "") << "cpack made no .deb";
  ASSERT_TRUE(ran({"dpkg-deb", "-x", deb, scratch.file("root")}, scratch, "unpack.log"));

  const std::string copyright = readFileOf(scratch.file("root/usr/share/doc/lorvane/copyright"));
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u)
      << copyright;
  EXPECT_NE(copyright.find("\n\nFiles: *\nCopyright: 2026 the lorvane developers\nLicense: Expat\n"
                           " Permission is hereby granted"),
            std::string::npos)
      << copyright;
  EXPECT_NE(copyright.find("\n .\n THE SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos) << copyright;

  // The manual's example copies the sample node from where the package puts it.
  ASSERT_TRUE(std::filesystem::exists(scratch.file("root/usr/share/doc/lorvane/examples/node/DOOR.SYS")));
  EXPECT_NE(manualUnder(scratch.file("root/usr"), scratch).find("cp /usr/share/doc/lorvane/examples/node/DOOR.SYS "),
            std::string::npos);

  std::string report;
  const auto linted = ran({"lintian", deb}, scratch, "lintian.log", &report);
  EXPECT_EQ(linesTagged(report, "E: "), "") << report;
  EXPECT_TRUE(linted) << report;
}

// An install under another prefix, staged as a packager does (DESTDIR), has a
// manual page whose example names the sample node where that prefix puts it,
// not where the Debian package does, nor the staging directory.
TEST(Package, ManualNamesTheSampleNodeWhereTheInstallPutsIt) {
  for (const char* tool : {"cmake", "env", "gzip"}) {
    ASSERT_NE(findProgram(tool), "") << tool << " is not installed; scripts/install-deps installs it";
  }
  NodeDir scratch;
  const std::string prefix = "/opt/lorvane-test";
  ASSERT_TRUE(ran({"env", "DESTDIR=" + scratch.file("stage"), findProgram("cmake"), "--install", LORVANE_BUILD_DIR,
                   "--prefix", prefix},
                  scratch, "install.log"));
  const std::string sample = prefix + "/share/doc/lorvane/examples/node/DOOR.SYS";
  ASSERT_TRUE(std::filesystem::exists(scratch.file("stage" + sample)));

  const std::string manual = manualUnder(scratch.file("stage" + prefix), scratch);
  EXPECT_NE(manual.find("cp " + inRoff(sample) + " "), std::string::npos) << manual;
  EXPECT_EQ(manual.find("/usr/share/doc/lorvane/examples"), std::string::npos);
  EXPECT_EQ(manual.find("stage"), std::string::npos);
}

// The README's build, `cmake -S . -B build -G Ninja` with no build type,
// makes the optimised build the project defaults to, not CMake's bare one
// (no optimisation, assertions on) that a sysop would then install.
TEST(Package, BuildWithNoTypeGivenIsRelWithDebInfo) {
  for (const char* tool : {"cmake", "ninja"}) {
    ASSERT_NE(findProgram(tool), "") << tool << " is not installed; scripts/install-deps installs it";
  }
  NodeDir scratch;
  ASSERT_TRUE(ran({"cmake", "-S", LORVANE_SOURCE_DIR, "-B", scratch.file("build"), "-G", "Ninja"}, scratch,
                  "configure.log"));
  const std::string cache = readFileOf(scratch.file("build/CMakeCache.txt"));
  EXPECT_NE(cache.find("\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"), std::string::npos)
      << linesTagged(cache, "CMAKE_BUILD_TYPE");
}

}  // namespace
}  // namespace lorvane::e2e
