// morvelt --list in-process, against a VISA table whose search finds a
// scripted list of resources, each answering *IDN? (or not) as scripted:
// the names and their order, the exit statuses, the identities beside the
// names, the sessions opened and closed, and how many are asked at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "resource_list.h"
#include "run_state.h"
#include "tool_harness.h"

namespace {

constexpr ViSession kManager = 0x100;
constexpr ViFindList kList = 0x200;
constexpr ViSession kFirstSession = 0x1000;

// The scripted LAN and bus: shared by the threads --identify starts.
struct Station {
  std::mutex mutex;
  ViStatus open_default_rm_status = VI_SUCCESS;
  ViStatus find_status = VI_SUCCESS;
  std::vector<std::string> resources;
  std::map<std::string, std::string> identities;  // absent: the open fails
  std::vector<std::string> silent;                // opened, but the read fails
  std::chrono::milliseconds read_time{0};
  // What was done.
  std::string expression;
  size_t next = 0;
  std::map<ViSession, std::string> sessions;
  std::vector<std::string> written;
  std::vector<ViAttrState> timeouts;
  std::vector<ViObject> closed;
  int reading = 0;
  int most_reading = 0;
  // Reads in flight per instrument (the name up to its third "::" field).
  std::map<std::string, int> reading_at;
  int most_reading_one_instrument = 0;
};

std::string InstrumentPart(const std::string& name) {
  const size_t first = name.find("::");
  const size_t second = name.find("::", first + 2);
  return name.substr(first + 2, second - first - 2);
}
Station* station = nullptr;

ViStatus VISA_CALL OpenDefaultRM(ViPSession vi) {
  *vi = kManager;
  return station->open_default_rm_status;
}
ViStatus VISA_CALL FindRsrc(ViSession, ViConstString expression, ViPFindList list,
                            ViPUInt32 count, ViChar* first) {
  std::lock_guard<std::mutex> lock(station->mutex);
  station->expression = expression;
  if (station->find_status < VI_SUCCESS) return station->find_status;
  if (station->resources.empty()) return VI_ERROR_RSRC_NFOUND;
  *list = kList;
  *count = static_cast<ViUInt32>(station->resources.size());
  std::snprintf(first, VI_FIND_BUFLEN, "%s", station->resources[0].c_str());
  station->next = 1;
  return VI_SUCCESS;
}
ViStatus VISA_CALL FindNext(ViFindList, ViChar* name) {
  std::lock_guard<std::mutex> lock(station->mutex);
  if (station->next >= station->resources.size()) return VI_ERROR_RSRC_NFOUND;
  std::snprintf(name, VI_FIND_BUFLEN, "%s", station->resources[station->next++].c_str());
  return VI_SUCCESS;
}
ViStatus VISA_CALL Open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
  std::lock_guard<std::mutex> lock(station->mutex);
  if (station->identities.count(name) == 0) return VI_ERROR_RSRC_NFOUND;
  *vi = kFirstSession + static_cast<ViSession>(station->sessions.size());
  station->sessions[*vi] = name;
  return VI_SUCCESS;
}
ViStatus VISA_CALL SetAttribute(ViObject, ViAttr attribute, ViAttrState value) {
  std::lock_guard<std::mutex> lock(station->mutex);
  if (attribute == VI_ATTR_TMO_VALUE) station->timeouts.push_back(value);
  return VI_SUCCESS;
}
ViStatus VISA_CALL Write(ViSession, ViConstBuf buffer, ViUInt32 count, ViPUInt32 written) {
  std::lock_guard<std::mutex> lock(station->mutex);
  station->written.emplace_back(reinterpret_cast<const char*>(buffer), count);
  *written = count;
  return VI_SUCCESS;
}
ViStatus VISA_CALL Read(ViSession vi, ViBuf buffer, ViUInt32 count, ViPUInt32 received) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(station->mutex);
    name = station->sessions[vi];
    station->most_reading = std::max(station->most_reading, ++station->reading);
    station->most_reading_one_instrument = std::max(
        station->most_reading_one_instrument, ++station->reading_at[InstrumentPart(name)]);
  }
  std::this_thread::sleep_for(station->read_time);
  std::lock_guard<std::mutex> lock(station->mutex);
  --station->reading;
  --station->reading_at[InstrumentPart(name)];
  *received = 0;
  if (std::count(station->silent.begin(), station->silent.end(), name) != 0) return VI_ERROR_TMO;
  const std::string& identity = station->identities[name];
  *received = static_cast<ViUInt32>(std::min<size_t>(identity.size(), count));
  std::copy(identity.begin(), identity.begin() + *received, buffer);
  return VI_SUCCESS;
}
ViStatus VISA_CALL Close(ViObject vi) {
  std::lock_guard<std::mutex> lock(station->mutex);
  station->closed.push_back(vi);
  return VI_SUCCESS;
}

const VisaFunctions kStationVisa = {OpenDefaultRM, Open,  SetAttribute, Write,
                                    Read,          Close, FindRsrc,     FindNext};

class ListTest : public ::testing::Test {
 protected:
  ListTest() {
    station = &scripted;
    ResetRunState();
    terminal_output = false;
    UseVisaFunctions(&kStationVisa);
  }
  ~ListTest() override {
    UseVisaFunctions(nullptr);
    terminal_output = false;
    station = nullptr;
  }
  Station scripted;
};

TEST_F(ListTest, PrintsTheNamesInTheLibrarysOrder) {
  scripted.resources = {"USB0::0x1D50::0x6A01::MV0001::INSTR", "TCPIP0::192.0.2.10::inst0::INSTR"};
  const ToolOutcome outcome = RunToolWith({"--list"});
  EXPECT_EQ(outcome.exit_status, kListFound);
  EXPECT_EQ(outcome.out,
            "USB0::0x1D50::0x6A01::MV0001::INSTR\nTCPIP0::192.0.2.10::inst0::INSTR\n");
  EXPECT_EQ(scripted.expression, "?*::INSTR");
  // No instrument was opened or sent anything; the list and the manager
  // were closed.
  EXPECT_TRUE(scripted.sessions.empty());
  EXPECT_TRUE(scripted.written.empty());
  EXPECT_EQ(scripted.closed, (std::vector<ViObject>{kList, kManager}));
}

TEST_F(ListTest, ExitStatusTellsWhatHappened) {
  struct Case {
    const char* what;
    ViStatus open_default_rm;
    ViStatus find;
    bool have_search;
    int exit_status;
  };
  const Case cases[] = {
      {"nothing found", VI_SUCCESS, VI_ERROR_RSRC_NFOUND, true, kListNothingFound},
      {"no VISA library", VI_ERROR_LIBRARY_NFOUND, VI_SUCCESS, true, kListNoVisa},
      {"a library without the search", VI_SUCCESS, VI_SUCCESS, false, kListNoVisa},
      {"an invalid expression", VI_SUCCESS, VI_ERROR_INV_EXPR, true, kListInvalidExpression},
      {"any other failure", VI_SUCCESS, VI_ERROR_SYSTEM_ERROR, true, kListNothingFound},
  };
  for (const Case& c : cases) {
    Station fresh;
    station = &fresh;
    fresh.resources = {"TCPIP0::192.0.2.10::inst0::INSTR"};
    fresh.open_default_rm_status = c.open_default_rm;
    fresh.find_status = c.find;
    VisaFunctions table = kStationVisa;
    if (!c.have_search) table.find_rsrc = nullptr;
    UseVisaFunctions(&table);
    ResetRunState();
    const ToolOutcome outcome = RunToolWith({"--list", "--identify"});
    EXPECT_EQ(outcome.exit_status, c.exit_status) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    EXPECT_TRUE(fresh.sessions.empty()) << c.what;
  }
  station = &scripted;
}

TEST_F(ListTest, IdentifyPutsEachAnswerBesideItsName) {
  scripted.resources = {"TCPIP0::192.0.2.10::hislip0::INSTR", "TCPIP0::192.0.2.10::5025::SOCKET",
                        "USB0::0x1D50::0x6A01::MV0001::INSTR", "TCPIP0::192.0.2.11::inst0::INSTR"};
  scripted.identities = {{scripted.resources[0], "Kelvane,PLQ-40,100042,2.1\n"},
                         {scripted.resources[2], "Kelvane,QN-20,100519,1.8\r\n"},
                         {scripted.resources[3], "never read"}};
  scripted.silent = {scripted.resources[3]};
  const ToolOutcome outcome = RunToolWith({"--list", "TCPIP?*|USB?*", "--identify"});
  EXPECT_EQ(outcome.exit_status, kListFound);
  EXPECT_EQ(scripted.expression, "TCPIP?*|USB?*");
  EXPECT_EQ(outcome.out,
            "TCPIP0::192.0.2.10::hislip0::INSTR   Kelvane,PLQ-40,100042,2.1\n"
            "TCPIP0::192.0.2.10::5025::SOCKET     (no answer)\n"
            "USB0::0x1D50::0x6A01::MV0001::INSTR  Kelvane,QN-20,100519,1.8\n"
            "TCPIP0::192.0.2.11::inst0::INSTR     (no answer)\n");
  // Each one asked exactly *IDN? with the list's timeout, and closed.
  EXPECT_EQ(scripted.written, std::vector<std::string>(3, "*IDN?\n"));
  EXPECT_EQ(scripted.timeouts, std::vector<ViAttrState>(3, kIdentifyTimeoutMs));
  for (const auto& session : scripted.sessions) {
    EXPECT_EQ(std::count(scripted.closed.begin(), scripted.closed.end(), session.first), 1)
        << session.second;
  }
}

TEST_F(ListTest, IdentityControlCharactersAreVisibleOnATerminal) {
  scripted.resources = {"TCPIP0::192.0.2.10::inst0::INSTR"};
  scripted.identities = {{scripted.resources[0], "Evil\x1b]0;title\x07,X\n"}};
  terminal_output = true;
  EXPECT_EQ(RunToolWith({"--list", "--identify"}).out,
            "TCPIP0::192.0.2.10::inst0::INSTR  Evil^[]0;title^G,X\n");
}

TEST_F(ListTest, IdentifiesSeveralInstrumentsAtOnceButEachOneQueryAtATime) {
  // 40 instruments, each by VXI-11 and HiSLIP: one instrument has one
  // output queue, so its two names must be asked in turn.
  for (int i = 0; i < 40; ++i) {
    for (const char* device : {"hislip0", "inst0"}) {
      const std::string name =
          "TCPIP0::192.0.2." + std::to_string(10 + i) + "::" + device + "::INSTR";
      scripted.resources.push_back(name);
      scripted.identities[name] = "Kelvane,PLQ-40," + std::to_string(i) + ",2.1\n";
    }
  }
  scripted.read_time = std::chrono::milliseconds(20);
  const ToolOutcome outcome = RunToolWith({"--list", "--identify"});
  EXPECT_EQ(outcome.exit_status, kListFound);
  EXPECT_GT(scripted.most_reading, 1);
  EXPECT_LE(scripted.most_reading, static_cast<int>(kIdentifyTogether));
  EXPECT_EQ(scripted.most_reading_one_instrument, 1);
  EXPECT_NE(outcome.out.find("192.0.2.49::inst0::INSTR    Kelvane,PLQ-40,39,2.1\n"),
            std::string::npos);
}

TEST_F(ListTest, TwoExpressionsAreRefused) {
  scripted.resources = {"TCPIP0::192.0.2.10::inst0::INSTR"};
  const ToolOutcome outcome = RunToolWith({"--list", "?*", "USB?*"});
  EXPECT_EQ(outcome.exit_status, kListInvalidExpression);
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
