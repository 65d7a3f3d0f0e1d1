// The programs as the Debian packages install them. The tool must bind the
// library from the package's private directory by itself: no
// LD_LIBRARY_PATH, no other VISA library around.
#include <stdlib.h>

#include <cstdlib>

#include <regex>

#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr char kIdentity[] = "Kelvane,PLQ-40,100042,2.1";

TEST(InstalledPackages, TypicalRunAtTheDefaultAddress) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ", "--identity", kIdentity}));
  const testproc::Outcome outcome = rig.RunTool({"Demo", "128"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, TypicalTrace(std::string(kIdentity) + "\n"));
  EXPECT_EQ(rig.Transcript(), (std::vector<std::string>{
                              "*IDN?", "SYSTem:ERRor:ALL?",
                              "MMEM:LOAD:STAT 1,'" + kLoggedPlqDirectory + "Demo.dfl'", "*STB?",
                              "*ESR?"}));
  EXPECT_TRUE(rig.StopSimulator());
}

// Every VISA library the dynamic loader mapped into the tool, by its real
// path, from the loader's own account of its work (LD_DEBUG=files).
std::vector<std::string> MappedVisaLibraries(const std::string& loader_log) {
  static const std::regex kMapped(R"(file=(\S+) \[\d+\];  generating link map)");
  std::vector<std::string> mapped;
  for (auto it = std::sregex_iterator(loader_log.begin(), loader_log.end(), kMapped);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    if (path.find("visa") == std::string::npos) continue;
    char* real = realpath(path.c_str(), nullptr);
    mapped.push_back(real != nullptr ? real : path);
    free(real);
  }
  return mapped;
}

// The same for a program that needs the library at start (a NEEDED
// entry): the loader names such a library by its SONAME when it maps it,
// and by the path it found it at when it initializes it.
std::vector<std::string> InitializedVisaLibraries(const std::string& loader_log) {
  static const std::regex kInitialized(R"(calling init: (\S+))");
  std::vector<std::string> initialized;
  for (auto it = std::sregex_iterator(loader_log.begin(), loader_log.end(), kInitialized);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    if (path.find("visa") == std::string::npos) continue;
    char* real = realpath(path.c_str(), nullptr);
    initialized.push_back(real != nullptr ? real : path);
    free(real);
  }
  return initialized;
}

TEST(InstalledPackages, TheToolBindsTheInstalledLibrary) {
  Rig rig;
  ASSERT_TRUE(rig.AddSetupFile("Demo.dfl"));
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ"}));
  testproc::Options options;
  options.unset.push_back("LD_LIBRARY_PATH");
  options.environment["LD_DEBUG"] = "files";
  options.merge_stderr = true;
  const testproc::Outcome outcome =
      testproc::Run({MORVELT_TOOL, "Demo", "384"}, options, kRunDeadline);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out;
  EXPECT_EQ(MappedVisaLibraries(outcome.out), std::vector<std::string>{INSTALLED_VISA_LIBRARY})
      << outcome.out;
  EXPECT_TRUE(rig.StopSimulator());
}

// tests/support/visa_c_program.c, built by scripts/test-package from the
// installed development package with nothing but `pkg-config --cflags
// --libs morvelt-visa`: it runs against the instrument at the default
// address, finding the library in the package's private directory by the
// run path pkg-config gave it.
TEST(InstalledPackages, ACProgramBuiltWithPkgConfigUsesThePackagedLibrary) {
  const char* program = std::getenv("MORVELT_C_PROGRAM");
  ASSERT_NE(program, nullptr) << "scripts/test-package names the program in MORVELT_C_PROGRAM";
  Rig rig;
  ASSERT_TRUE(rig.StartSimulator({"--family", "PLQ", "--identity", kIdentity}));
  testproc::Options options;
  options.unset.push_back("LD_LIBRARY_PATH");
  const testproc::Outcome outcome =
      testproc::Run({program, "TCPIP::localhost::INSTR"}, options, kRunDeadline);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, std::string("parse 6 0 INSTR TCPIP0::localhost::inst0::INSTR\n"
                                     "manufacturer morvelt\n"
                                     "identity ") +
                             kIdentity +
                             "\n"
                             "status byte 0\n"
                             "locked out 0xBFFF000F\n"
                             "status text The resource is locked by another session; the "
                             "operation was refused.\n"
                             "done\n");
  options.environment["LD_DEBUG"] = "files";
  options.merge_stderr = true;
  const testproc::Outcome traced =
      testproc::Run({program, "TCPIP::localhost::INSTR"}, options, kRunDeadline);
  EXPECT_EQ(InitializedVisaLibraries(traced.out),
            std::vector<std::string>{INSTALLED_VISA_LIBRARY})
      << traced.out;
  EXPECT_TRUE(rig.StopSimulator());
}

TEST(InstalledPackages, ToolAndPackagesTellTheSameVersion) {
  const testproc::Outcome tool = testproc::Run({MORVELT_TOOL, "--version"}, {}, kRunDeadline);
  EXPECT_EQ(tool.out, "Morvelt  v. " MORVELT_VERSION ", KVN 9KQP_LT, July 12th, 2016\n");
  for (const char* package : {"morvelt", "morvelt-sim", "morvelt-visa-dev"}) {
    const testproc::Outcome query =
        testproc::Run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", package}, {}, kRunDeadline);
    EXPECT_EQ(query.out, MORVELT_VERSION) << package;
  }
}

}  // namespace
}  // namespace e2e
