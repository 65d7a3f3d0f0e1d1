// One emulated USB bus with the simulated instrument on it (morvelt-usb-sim),
// and the environment that puts a program on that bus: umockdev's preload
// library and the test bed's directory. Ends the simulator when it goes out
// of scope.
#ifndef MORVELT_TESTS_USB_RIG_H
#define MORVELT_TESTS_USB_RIG_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace usbtest {

using namespace std::chrono_literals;

constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";
constexpr char kAddress[] = "USB0::0x1D50::0x6A01::MV0001::INSTR";
constexpr auto kSimulatorStartDeadline = 20s;
constexpr auto kSimulatorStopDeadline = 5s;

// What a process needs to run on the emulated bus. AddressSanitizer's check
// that it comes first among the preloaded libraries would refuse the
// umockdev preload, which only wraps system calls.
inline std::map<std::string, std::string> BusEnvironment(const std::string& testbed) {
  std::string asan = "verify_asan_link_order=0";
  if (const char* existing = std::getenv("ASAN_OPTIONS")) asan = std::string(existing) + ":" + asan;
  return {{"LD_PRELOAD", kPreloadLibrary}, {"UMOCKDEV_DIR", testbed}, {"ASAN_OPTIONS", asan}};
}

class UsbRig {
 public:
  UsbRig() { store_ready_ = !dir_.path().empty() && system(("mkdir -p " + store()).c_str()) == 0; }

  std::string store() const { return dir_ / "store"; }
  std::string log_path() const { return dir_ / "messages.log"; }
  const std::string& testbed() const { return testbed_; }

  bool AddSetupFile(const std::string& name) {
    return store_ready_ && testproc::WriteFile(store() + "/" + name, "stored setup\n");
  }

  ::testing::AssertionResult Start(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {MORVELT_USB_SIM, "--store", store(), "--log", log_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    testproc::Options process_options;
    // The simulator owns the test bed; only its clients run on the bus.
    process_options.unset = {"LD_PRELOAD", "UMOCKDEV_DIR"};
    if (!simulator_.Start(argv, process_options)) {
      return ::testing::AssertionFailure() << "cannot start morvelt-usb-sim";
    }
    const auto line = simulator_.ReadLine(kSimulatorStartDeadline);
    if (!line || line->rfind("ready ", 0) != 0) {
      return ::testing::AssertionFailure() << "morvelt-usb-sim never became ready";
    }
    testbed_ = line->substr(6);
    return ::testing::AssertionSuccess();
  }

  testproc::Outcome RunOnBus(const std::vector<std::string>& argv,
                             std::chrono::milliseconds deadline = 30s) {
    testproc::Options options;
    options.environment = BusEnvironment(testbed_);
    options.unset.push_back("LD_LIBRARY_PATH");
    return testproc::Run(argv, options, deadline);
  }

  std::vector<std::string> Transcript() const { return Lines(testproc::ReadFile(log_path())); }

  // Stops the simulator (it must end by itself with status 0) and returns
  // the events it reported, without their "event " prefix.
  std::vector<std::string> StopAndTakeEvents() {
    const testproc::Outcome outcome = simulator_.Stop(kSimulatorStopDeadline);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    std::vector<std::string> events;
    for (const std::string& line : Lines(outcome.out)) {
      if (line.rfind("event ", 0) == 0) events.push_back(line.substr(6));
    }
    return events;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  testproc::TempDir dir_;
  bool store_ready_ = false;
  testproc::Process simulator_;
  std::string testbed_;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

inline bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& each : lines) {
    if (each.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace usbtest

#endif
