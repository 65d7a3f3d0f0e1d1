// The built executable binding a VISA library at run time: where it looks,
// in which order, and what it does when there is none.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "verdicts.h"

namespace {

using namespace std::chrono_literals;
using testproc::TempDir;

// Result codes 3 (no VISA library) and 0.
const std::string kNoVisaReport = VerdictText(3);
const std::string kSuccessReport = VerdictText(0);

struct BindingRun {
  testproc::Outcome outcome;
  bool EndsWith(const std::string& tail) const { return ::EndsWith(outcome.out, tail); }
  bool Shows(const std::string& text) const { return outcome.out.find(text) != std::string::npos; }
};

class BindingTest : public ::testing::Test {
 protected:
  // The tool alone in a directory of its own, away from the build tree's
  // copy of our VISA library.
  void SetUp() override {
    ASSERT_TRUE(testproc::CopyFile(MORVELT_EXECUTABLE, tool_dir / "morvelt"));
  }

  BindingRun RunTool(testproc::Options options = {}) {
    if (library_path.empty()) {
      options.unset.push_back("LD_LIBRARY_PATH");
    } else {
      options.environment["LD_LIBRARY_PATH"] = library_path;
    }
    return {testproc::Run({tool_dir / "morvelt", "Demo", "128"}, options, 20s)};
  }

  TempDir root;
  TempDir tool_dir;
  std::string library_path;
};

TEST_F(BindingTest, WithoutAnyVisaLibraryReportsResult3AndExitsAtOnce) {
  const BindingRun run = RunTool();
  ASSERT_TRUE(run.outcome.finished);
  EXPECT_EQ(run.outcome.exit_status, 0);
  EXPECT_TRUE(run.EndsWith(kNoVisaReport)) << run.outcome.out;
  EXPECT_FALSE(run.Shows("**3**"));
}

TEST_F(BindingTest, ConventionalNamesComeFirstAndAnIncompleteLibraryIsSkipped) {
  TempDir vendor;
  ASSERT_TRUE(testproc::CopyFile(FAKE_VISA_WITHOUT_CLOSE, vendor / "libvisa.so"));
  ASSERT_TRUE(testproc::CopyFile(FAKE_VISA_SYSTEM, vendor / "libvisa.so.0"));
  ASSERT_TRUE(testproc::CopyFile(FAKE_VISA_OWN, tool_dir / MORVELT_VISA_SONAME));
  library_path = vendor.path();
  const BindingRun run = RunTool();
  EXPECT_TRUE(run.Shows("Fake,PLQ-SYSTEM,1,1")) << run.outcome.out;
  EXPECT_TRUE(run.EndsWith(kSuccessReport)) << run.outcome.out;
}

// Beside the executable, in ../lib (a build tree), in the installed
// layout's private directory; the first of them that holds one wins.
TEST_F(BindingTest, OwnLibraryIsFoundBesideTheExecutableInLibOrInThePrivateDirectory) {
  const std::string kPrivate = MORVELT_VISA_DIR_FROM_BIN;
  struct Case {
    std::vector<std::pair<std::string, std::string>> placed;  // directory, library
    const char* bound;
  };
  const Case cases[] = {
      {{{"", FAKE_VISA_OWN}}, "Fake,PLQ-OWN,1,1"},
      {{{"../lib/", FAKE_VISA_OWN}}, "Fake,PLQ-OWN,1,1"},
      {{{kPrivate, FAKE_VISA_OWN}}, "Fake,PLQ-OWN,1,1"},
      {{{"../lib/", FAKE_VISA_SYSTEM}, {kPrivate, FAKE_VISA_OWN}}, "Fake,PLQ-SYSTEM,1,1"},
      {{{"", FAKE_VISA_SYSTEM}, {"../lib/", FAKE_VISA_OWN}}, "Fake,PLQ-SYSTEM,1,1"},
  };
  for (const Case& c : cases) {
    TempDir install;
    std::string where;
    ASSERT_EQ(system(("mkdir -p " + (install / "bin")).c_str()), 0);
    ASSERT_TRUE(testproc::CopyFile(MORVELT_EXECUTABLE, install / "bin/morvelt"));
    for (const auto& [directory, library] : c.placed) {
      where += "[" + directory + "]";
      ASSERT_EQ(system(("mkdir -p " + install / ("bin/" + directory)).c_str()), 0);
      ASSERT_TRUE(testproc::CopyFile(library, install / ("bin/" + directory + MORVELT_VISA_SONAME)));
    }
    testproc::Options options;
    options.unset.push_back("LD_LIBRARY_PATH");
    const testproc::Outcome outcome =
        testproc::Run({install / "bin/morvelt", "Demo", "128"}, options, 20s);
    EXPECT_NE(outcome.out.find(c.bound), std::string::npos) << where << "\n" << outcome.out;
  }
}

TEST_F(BindingTest, CurrentDirectoryIsNeverSearched) {
  TempDir working;
  ASSERT_TRUE(testproc::CopyFile(FAKE_VISA_SYSTEM, working / "libvisa.so"));
  ASSERT_TRUE(testproc::CopyFile(FAKE_VISA_SYSTEM, working / "libvisa.so.0"));
  ASSERT_TRUE(testproc::CopyFile(FAKE_VISA_OWN, working / MORVELT_VISA_SONAME));
  testproc::Options options;
  options.working_directory = working.path();
  const BindingRun run = RunTool(options);
  EXPECT_TRUE(run.EndsWith(kNoVisaReport)) << run.outcome.out;
}

}  // namespace
