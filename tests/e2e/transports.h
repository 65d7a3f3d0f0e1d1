// The transports the tool reaches the simulated instrument over, one row
// each: how to start the instrument, the address the tool is given, how to
// run the tool, what the instrument received, and how it must stop. The
// end-to-end dialogue tests run over every row; a new transport adds one.
#ifndef MORVELT_TESTS_E2E_TRANSPORTS_H
#define MORVELT_TESTS_E2E_TRANSPORTS_H

#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#ifdef MORVELT_USB_SIM
#include "usb_rig.h"
#endif

namespace e2e {

// A simulated instrument reached over one transport; ends it when it goes
// out of scope.
class Instrument {
 public:
  virtual ~Instrument() = default;
  virtual bool AddSetupFile(const std::string& name) = 0;
  virtual ::testing::AssertionResult Start(const std::vector<std::string>& options) = 0;
  // The tool's third parameter; empty: none, the tool's default address.
  virtual std::string Address() const = 0;
  virtual testproc::Outcome RunTool(const std::vector<std::string>& parameters) = 0;
  // Every message the instrument received; where the transport acknowledges
  // no message, after waiting for `expected` of them to be logged.
  virtual std::vector<std::string> Transcript(size_t expected) = 0;
  // Ends the instrument, which must go cleanly, and checks what the
  // transport leaves behind.
  virtual ::testing::AssertionResult Stop() = 0;

  // The tool's parameters for a setup and flags, at this address.
  std::vector<std::string> Parameters(const std::string& setup, const std::string& flags) const {
    std::vector<std::string> parameters = {setup, flags};
    if (!Address().empty()) parameters.push_back(Address());
    return parameters;
  }
  // The typical verbose run's trace at this address.
  std::string TypicalTraceHere(const std::string& identity_reply) const {
    return Address().empty() ? TypicalTrace(identity_reply)
                             : TypicalTraceAt(identity_reply, Address());
  }
};

// How the simulator's log writes a newline within a message.
inline const std::string kLoggedNewline = "\\x0a";

// morvelt-sim, at one of its addresses.
class SimulatedInstrument : public Instrument {
 public:
  enum class Reached {
    kDefaultAddress,  // VXI-11 through the portmapper on port 111
    kFixedPort,       // VXI-11 at the core channel's port, no portmapper
    kHislip,          // HiSLIP at its default port
    kSerial,          // ASRL, the simulator's pseudo-terminal by its path
  };
  explicit SimulatedInstrument(Reached reached) : reached_(reached) {}

  bool AddSetupFile(const std::string& name) override { return rig_.AddSetupFile(name); }
  ::testing::AssertionResult Start(const std::vector<std::string>& options) override {
    std::vector<std::string> all = options;
    if (reached_ == Reached::kFixedPort) all.insert(all.end(), {"--portmapper-port", "0"});
    if (reached_ == Reached::kSerial) all.insert(all.end(), {"--serial", rig_.serial_link()});
    return rig_.StartSimulator(all);
  }
  std::string Address() const override {
    switch (reached_) {
      case Reached::kDefaultAddress:
        return std::string();
      case Reached::kFixedPort:
        return rig_.FixedPortAddress();
      case Reached::kHislip:
        return kHislipAddress;
      case Reached::kSerial:
        return "ASRL" + rig_.serial_link() + "::INSTR";
    }
    return std::string();
  }
  testproc::Outcome RunTool(const std::vector<std::string>& parameters) override {
    return rig_.RunTool(parameters);
  }
  std::vector<std::string> Transcript(size_t expected) override {
    rig_.AwaitTranscript(expected, kTranscriptDeadline);
    std::vector<std::string> messages = rig_.Transcript();
    if (reached_ == Reached::kSerial) {
      // On a serial line a message ends with its newline, which the log
      // shows escaped; one without it is left as it is, and differs.
      for (std::string& message : messages) {
        if (message.size() >= kLoggedNewline.size() &&
            message.compare(message.size() - kLoggedNewline.size(), kLoggedNewline.size(),
                            kLoggedNewline) == 0) {
          message.resize(message.size() - kLoggedNewline.size());
        }
      }
    }
    return messages;
  }
  ::testing::AssertionResult Stop() override { return rig_.StopSimulator(); }

 private:
  Reached reached_;
  Rig rig_;
};

#ifdef MORVELT_USB_SIM
// morvelt-usb-sim on an emulated USB bus, the tool on that bus.
class UsbInstrument : public Instrument {
 public:
  bool AddSetupFile(const std::string& name) override { return rig_.AddSetupFile(name); }
  ::testing::AssertionResult Start(const std::vector<std::string>& options) override {
    return rig_.Start(options);
  }
  std::string Address() const override { return usbtest::kAddress; }
  testproc::Outcome RunTool(const std::vector<std::string>& parameters) override {
    std::vector<std::string> argv = {MORVELT_TOOL};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    return rig_.RunOnBus(argv);
  }
  std::vector<std::string> Transcript(size_t) override { return rig_.Transcript(); }
  // A session claims the USBTMC interface and releases it again.
  ::testing::AssertionResult Stop() override {
    const std::vector<std::string> events = rig_.StopAndTakeEvents();
    for (const char* event : {"CLAIM 0", "RELEASE 0"}) {
      if (!usbtest::Contains(events, event)) {
        return ::testing::AssertionFailure() << "the device never saw " << event;
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  usbtest::UsbRig rig_;
};
#endif

struct Transport {
  const char* name;
  std::unique_ptr<Instrument> (*make)();
  // Its simulator preloads an error queue (--errors N).
  bool preloads_errors;
};

template <typename InstrumentType, auto... kArguments>
std::unique_ptr<Instrument> Make() {
  return std::make_unique<InstrumentType>(kArguments...);
}

using Reached = SimulatedInstrument::Reached;
inline const Transport kTransports[] = {
    {"vxi11", Make<SimulatedInstrument, Reached::kDefaultAddress>, true},
    {"vxi11_fixed_port", Make<SimulatedInstrument, Reached::kFixedPort>, true},
    {"hislip", Make<SimulatedInstrument, Reached::kHislip>, true},
    {"serial", Make<SimulatedInstrument, Reached::kSerial>, true},
#ifdef MORVELT_USB_SIM
    {"usb", Make<UsbInstrument>, true},
#endif
};

inline void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

}  // namespace e2e

#endif
