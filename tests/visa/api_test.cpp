// The session layer (visa/api) over fake links: the attribute table per
// class, resource-name parsing, status texts, locks between sessions, the
// statuses of finding resources without sources, and bad input (the event
// model has events_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fake_link.h"
#include "test_timing.h"
#include "visa/api/library.h"
#include "visa/api/status_text.h"
#include "visa/include/visa.h"

namespace {

using visa_test::FakeDevice;
using visa_test::FakeOpener;
using visa_test::kSlack;
using visa_test::Millis;
using visa_test::since;

constexpr char kVxi11[] = "TCPIP::192.0.2.7::INSTR";
constexpr char kHislip[] = "TCPIP::192.0.2.7::hislip0::INSTR";
constexpr char kUsb[] = "USB::0x1D50::0x6A01::MV0001::INSTR";
constexpr char kSocket[] = "TCPIP::192.0.2.7::5025::SOCKET";
// A byte the library never writes: what is left of it shows how far a
// caller's buffer was written.
constexpr uint8_t kUntouched = 0xA5;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(library_.open_default_rm(&rm_), VI_SUCCESS); }

  ViSession Open(const char* name, ViAccessMode mode = VI_NO_LOCK, ViUInt32 timeout = 0) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(library_.open(rm_, name, mode, timeout, &vi), VI_SUCCESS) << name;
    return vi;
  }
  ViStatus Write(ViSession vi, const std::string& text) {
    return library_.write(vi, reinterpret_cast<ViConstBuf>(text.data()),
                          static_cast<ViUInt32>(text.size()), nullptr);
  }
  ViStatus Read(ViSession vi) {
    ViByte buffer[64];
    return library_.read(vi, buffer, sizeof buffer, nullptr);
  }

  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  visa::Library library_{FakeOpener(device_)};
  ViSession rm_ = VI_NULL;
};

// ---- Attributes -----------------------------------------------------------

enum Class : unsigned { M = 1, V = 2, H = 4, U = 8, S = 16 };
constexpr unsigned kSessions = V | H | U | S;
constexpr unsigned kAll = kSessions | M;

struct AttributeCase {
  ViAttr attribute;
  unsigned classes;
  size_t width;  // bytes viGetAttribute writes; 0 for a string
  uint64_t value;
  const char* text;
  bool writable;
  uint64_t set_to;  // a valid new value
  // Values out of range; kNone for none.
  uint64_t refused;
};
constexpr uint64_t kNone = ~uint64_t{0} - 1;
constexpr bool kRO = false;
constexpr bool kRW = true;

// What the standard says of each attribute for each class, as the fake
// links describe themselves (fake_link.h).
const AttributeCase kAttributeCases[] = {
    {VI_ATTR_TMO_VALUE, kAll, 4, 2000, nullptr, kRW, VI_TMO_INFINITE, kNone},
    {VI_ATTR_USER_DATA_64, kAll, 8, 0, nullptr, kRW, 0x123456789ull, kNone},
    {VI_ATTR_USER_DATA_32, kAll, 4, 0, nullptr, kRW, 7, 0x100000000ull},
    {VI_ATTR_MAX_QUEUE_LENGTH, kAll, 4, 50, nullptr, kRW, 10, 0},
    {VI_ATTR_RSRC_SPEC_VERSION, kAll, 4, VI_SPEC_VERSION, nullptr, kRO, 0, kNone},
    {VI_ATTR_RSRC_MANF_NAME, kAll, 0, 0, "morvelt", kRO, 0, kNone},
    {VI_ATTR_RSRC_MANF_ID, kAll, 2, 0, nullptr, kRO, 0, kNone},
    {VI_ATTR_RSRC_LOCK_STATE, kAll, 4, VI_NO_LOCK, nullptr, kRO, 0, kNone},
    {VI_ATTR_RSRC_CLASS, V | H | U, 0, 0, "INSTR", kRO, 0, kNone},
    {VI_ATTR_RSRC_CLASS, S, 0, 0, "SOCKET", kRO, 0, kNone},
    {VI_ATTR_RSRC_NAME, V, 0, 0, "TCPIP0::192.0.2.7::inst0::INSTR", kRO, 0, kNone},
    {VI_ATTR_RSRC_NAME, H, 0, 0, "TCPIP0::192.0.2.7::hislip0::INSTR", kRO, 0, kNone},
    {VI_ATTR_RSRC_NAME, U, 0, 0, "USB0::0x1D50::0x6A01::MV0001::INSTR", kRO, 0, kNone},
    {VI_ATTR_RSRC_NAME, S, 0, 0, "TCPIP0::192.0.2.7::5025::SOCKET", kRO, 0, kNone},
    {VI_ATTR_INTF_TYPE, V | H | S, 2, VI_INTF_TCPIP, nullptr, kRO, 0, kNone},
    {VI_ATTR_INTF_TYPE, U, 2, VI_INTF_USB, nullptr, kRO, 0, kNone},
    {VI_ATTR_INTF_NUM, kSessions, 2, 0, nullptr, kRO, 0, kNone},
    {VI_ATTR_INTF_INST_NAME, V, 0, 0, "TCPIP0 (VXI-11)", kRO, 0, kNone},
    {VI_ATTR_INTF_INST_NAME, H, 0, 0, "TCPIP0 (HiSLIP)", kRO, 0, kNone},
    {VI_ATTR_INTF_INST_NAME, U, 0, 0, "USB0 (USBTMC)", kRO, 0, kNone},
    {VI_ATTR_INTF_INST_NAME, S, 0, 0, "TCPIP0 (raw TCP)", kRO, 0, kNone},
    {VI_ATTR_TERMCHAR, kSessions, 1, '\n', nullptr, kRW, '\r', 0x100},
    {VI_ATTR_TERMCHAR_EN, kSessions, 2, VI_FALSE, nullptr, kRW, VI_TRUE, 2},
    {VI_ATTR_SEND_END_EN, kSessions, 2, VI_TRUE, nullptr, kRW, VI_FALSE, 2},
    {VI_ATTR_SUPPRESS_END_EN, kSessions, 2, VI_FALSE, nullptr, kRW, VI_TRUE, 2},
    {VI_ATTR_IO_PROT, V | H | S, 2, VI_PROT_NORMAL, nullptr, kRW, VI_PROT_4882_STRS, VI_PROT_HS488},
    {VI_ATTR_IO_PROT, V | H | S, 2, VI_PROT_NORMAL, nullptr, kRW, VI_PROT_NORMAL,
     VI_PROT_USBTMC_VENDOR},
    {VI_ATTR_IO_PROT, U, 2, VI_PROT_NORMAL, nullptr, kRW, VI_PROT_USBTMC_VENDOR, VI_PROT_4882_STRS},
    {VI_ATTR_RD_BUF_OPER_MODE, kSessions, 2, VI_FLUSH_DISABLE, nullptr, kRW, VI_FLUSH_ON_ACCESS,
     VI_FLUSH_WHEN_FULL},
    {VI_ATTR_WR_BUF_OPER_MODE, kSessions, 2, VI_FLUSH_WHEN_FULL, nullptr, kRW, VI_FLUSH_ON_ACCESS,
     VI_FLUSH_DISABLE},
    {VI_ATTR_RD_BUF_SIZE, kSessions, 4, 4096, nullptr, kRO, 0, kNone},
    {VI_ATTR_WR_BUF_SIZE, kSessions, 4, 4096, nullptr, kRO, 0, kNone},
    {VI_ATTR_FILE_APPEND_EN, kSessions, 2, VI_FALSE, nullptr, kRW, VI_TRUE, 2},
    {VI_ATTR_DMA_ALLOW_EN, kSessions, 2, VI_FALSE, nullptr, kRW, VI_TRUE, 2},
    {VI_ATTR_TCPIP_ADDR, V | H | S, 0, 0, "192.0.2.7", kRO, 0, kNone},
    {VI_ATTR_TCPIP_HOSTNAME, V | H | S, 0, 0, "", kRO, 0, kNone},
    {VI_ATTR_TCPIP_DEVICE_NAME, V, 0, 0, "inst0", kRO, 0, kNone},
    {VI_ATTR_TCPIP_DEVICE_NAME, H, 0, 0, "hislip0", kRO, 0, kNone},
    {VI_ATTR_TCPIP_IS_HISLIP, V, 2, VI_FALSE, nullptr, kRO, 0, kNone},
    {VI_ATTR_TCPIP_IS_HISLIP, H, 2, VI_TRUE, nullptr, kRO, 0, kNone},
    {VI_ATTR_TCPIP_HISLIP_VERSION, H, 4, 0x00100000, nullptr, kRO, 0, kNone},
    // The link keeps its mode and message size: only the present value goes.
    {VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, H, 2, VI_FALSE, nullptr, kRW, VI_FALSE, VI_TRUE},
    {VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, H, 4, 1024, nullptr, kRW, 1024, 512},
    {VI_ATTR_TCPIP_PORT, S, 2, 5025, nullptr, kRO, 0, kNone},
    {VI_ATTR_TCPIP_NODELAY, S, 2, VI_TRUE, nullptr, kRW, VI_FALSE, 2},
    {VI_ATTR_TCPIP_KEEPALIVE, S, 2, VI_FALSE, nullptr, kRW, VI_TRUE, 2},
    {VI_ATTR_USB_SERIAL_NUM, U, 0, 0, "MV0001", kRO, 0, kNone},
    {VI_ATTR_USB_INTFC_NUM, U, 2, 0, nullptr, kRO, 0, kNone},
    {VI_ATTR_MANF_ID, U, 2, 0x1D50, nullptr, kRO, 0, kNone},
    {VI_ATTR_MODEL_CODE, U, 2, 0x6A01, nullptr, kRO, 0, kNone},
    {VI_ATTR_MANF_NAME, U, 0, 0, "Morvelt", kRO, 0, kNone},
    {VI_ATTR_MODEL_NAME, U, 0, 0, "Simulated USB instrument", kRO, 0, kNone},
    {VI_ATTR_USB_PROTOCOL, U, 2, 1, nullptr, kRO, 0, kNone},
    {VI_ATTR_4882_COMPLIANT, U, 2, VI_TRUE, nullptr, kRO, 0, kNone},
    {VI_ATTR_USB_MAX_INTR_SIZE, U, 2, 8, nullptr, kRW, 64, 0x10000},
};

// Attributes of other interfaces and classes: never ours.
const ViAttr kForeignAttributes[] = {VI_ATTR_ASRL_BAUD, VI_ATTR_GPIB_PRIMARY_ADDR,
                                     VI_ATTR_DMA_ALLOW_EN, VI_ATTR_JOB_ID, 0x3FFF0000u};

struct ClassObject {
  unsigned bit;
  const char* name;  // null: the resource manager
};
const ClassObject kClasses[] = {{M, nullptr}, {V, kVxi11}, {H, kHislip}, {U, kUsb}, {S, kSocket}};

std::string Hex(ViAttr attribute) {
  std::ostringstream text;
  text << "0x" << std::hex << attribute;
  return text.str();
}

// Reads a number attribute into an 8-byte buffer and checks that exactly
// width bytes of it were written.
ViStatus GetNumber(visa::Library& library, ViObject vi, ViAttr attribute, size_t width,
                   uint64_t& value) {
  uint8_t bytes[16];
  std::memset(bytes, kUntouched, sizeof bytes);
  const ViStatus status = library.get_attribute(vi, attribute, bytes);
  for (size_t i = width; i < sizeof bytes; ++i) {
    EXPECT_EQ(bytes[i], kUntouched) << "byte " << i << " written past a " << width << "-byte value";
  }
  value = 0;
  std::memcpy(&value, bytes, width);  // little-endian, as the test machines are
  return status;
}

ViStatus GetText(visa::Library& library, ViObject vi, ViAttr attribute, std::string& text) {
  char bytes[VI_FIND_BUFLEN + 16];
  std::memset(bytes, kUntouched, sizeof bytes);
  const ViStatus status = library.get_attribute(vi, attribute, bytes);
  for (size_t i = VI_FIND_BUFLEN; i < sizeof bytes; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(bytes[i]), kUntouched) << "written past 256 bytes";
  }
  text.assign(bytes, strnlen(bytes, VI_FIND_BUFLEN));
  return status;
}

TEST_F(ApiTest, EveryAttributeOfEveryClassReadsSetsAndRefusesAsTheStandardSays) {
  for (const ClassObject& object : kClasses) {
    const ViObject vi = object.name == nullptr ? rm_ : Open(object.name);
    for (const AttributeCase& c : kAttributeCases) {
      if ((c.classes & object.bit) == 0) continue;
      SCOPED_TRACE(std::string(object.name ? object.name : "manager") + ", attribute " +
                   Hex(c.attribute));
      if (c.width == 0) {
        std::string text;
        ASSERT_EQ(GetText(library_, vi, c.attribute, text), VI_SUCCESS);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(library_.set_attribute(vi, c.attribute, 0), VI_ERROR_ATTR_READONLY);
        continue;
      }
      uint64_t value = 0;
      ASSERT_EQ(GetNumber(library_, vi, c.attribute, c.width, value), VI_SUCCESS);
      EXPECT_EQ(value, c.value);
      if (!c.writable) {
        EXPECT_EQ(library_.set_attribute(vi, c.attribute, static_cast<ViAttrState>(c.value)),
                  VI_ERROR_ATTR_READONLY);
        continue;
      }
      if (c.refused != kNone && c.refused <= std::numeric_limits<ViAttrState>::max()) {
        EXPECT_EQ(library_.set_attribute(vi, c.attribute, static_cast<ViAttrState>(c.refused)),
                  VI_ERROR_NSUP_ATTR_STATE);
        ASSERT_EQ(GetNumber(library_, vi, c.attribute, c.width, value), VI_SUCCESS);
        EXPECT_EQ(value, c.value) << "a refused value was kept";
      }
      EXPECT_EQ(library_.set_attribute(vi, c.attribute, static_cast<ViAttrState>(c.set_to)),
                VI_SUCCESS);
      ASSERT_EQ(GetNumber(library_, vi, c.attribute, c.width, value), VI_SUCCESS);
      EXPECT_EQ(value, c.set_to);
      EXPECT_EQ(library_.set_attribute(vi, c.attribute, static_cast<ViAttrState>(c.value)),
                VI_SUCCESS);
    }
    // Every attribute the table does not give this class is unsupported.
    std::set<ViAttr> unsupported(std::begin(kForeignAttributes), std::end(kForeignAttributes));
    for (const AttributeCase& c : kAttributeCases) unsupported.insert(c.attribute);
    for (const AttributeCase& c : kAttributeCases) {
      if ((c.classes & object.bit) != 0) unsupported.erase(c.attribute);
    }
    for (ViAttr attribute : unsupported) {
      uint64_t value = 0;
      EXPECT_EQ(GetNumber(library_, vi, attribute, 0, value), VI_ERROR_NSUP_ATTR)
          << std::hex << attribute;
      EXPECT_EQ(library_.set_attribute(vi, attribute, 0), VI_ERROR_NSUP_ATTR)
          << std::hex << attribute;
    }
  }
}

TEST_F(ApiTest, TheVersionsAndTheManagerOfASessionAreReported) {
  const ViSession vi = Open(kVxi11);
  uint64_t version = 0;
  ASSERT_EQ(GetNumber(library_, vi, VI_ATTR_RSRC_IMPL_VERSION, 4, version), VI_SUCCESS);
  EXPECT_EQ(version,
            (uint64_t{MORVELT_VERSION_MAJOR} << 20) | (uint64_t{MORVELT_VERSION_MINOR} << 8));
  uint64_t manager = 0;
  ASSERT_EQ(GetNumber(library_, vi, VI_ATTR_RM_SESSION, 4, manager), VI_SUCCESS);
  EXPECT_EQ(manager, rm_);
  EXPECT_EQ(GetNumber(library_, rm_, VI_ATTR_RM_SESSION, 4, manager), VI_ERROR_NSUP_ATTR);
}

TEST_F(ApiTest, AHostNameIsReportedAsGivenAndItsAddressAsConnected) {
  const ViSession vi = Open("TCPIP::Scope-7.example::inst1::INSTR");
  std::string text;
  ASSERT_EQ(GetText(library_, vi, VI_ATTR_TCPIP_HOSTNAME, text), VI_SUCCESS);
  EXPECT_EQ(text, "Scope-7.example");
  ASSERT_EQ(GetText(library_, vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
  EXPECT_EQ(text, "192.0.2.7");
  ASSERT_EQ(GetText(library_, vi, VI_ATTR_TCPIP_DEVICE_NAME, text), VI_SUCCESS);
  EXPECT_EQ(text, "inst1");
}

TEST_F(ApiTest, TheIoAttributesReachTheLinkFromTheNextCall) {
  const ViSession vi = Open(kSocket);
  ASSERT_EQ(Write(vi, "a"), VI_SUCCESS);
  const struct {
    ViAttr attribute;
    ViAttrState value;
  } settings[] = {
      {VI_ATTR_TMO_VALUE, 1234},
      {VI_ATTR_TERMCHAR, ':'},
      {VI_ATTR_TERMCHAR_EN, VI_TRUE},
      {VI_ATTR_SEND_END_EN, VI_FALSE},
      {VI_ATTR_SUPPRESS_END_EN, VI_TRUE},
      {VI_ATTR_IO_PROT, VI_PROT_4882_STRS},
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS},
      {VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS},
      {VI_ATTR_FILE_APPEND_EN, VI_TRUE},
      {VI_ATTR_TCPIP_NODELAY, VI_FALSE},
      {VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE},
  };
  for (const auto& s : settings)
    ASSERT_EQ(library_.set_attribute(vi, s.attribute, s.value), VI_SUCCESS);
  ASSERT_EQ(Write(vi, "b"), VI_SUCCESS);
  std::lock_guard<std::mutex> lock(device_->mutex);
  ASSERT_EQ(device_->io_seen.size(), 2u);
  const visa::IoSettings& before = device_->io_seen[0];
  EXPECT_EQ(before.timeout_ms, 2000u);
  EXPECT_TRUE(before.send_end);
  EXPECT_TRUE(before.tcp_nodelay);
  const visa::IoSettings& after = device_->io_seen[1];
  EXPECT_EQ(after.timeout_ms, 1234u);
  EXPECT_EQ(after.term_char, ':');
  EXPECT_TRUE(after.term_char_enabled);
  EXPECT_FALSE(after.send_end);
  EXPECT_TRUE(after.suppress_end);
  EXPECT_EQ(after.io_protocol, VI_PROT_4882_STRS);
  EXPECT_EQ(after.read_buffer_mode, VI_FLUSH_ON_ACCESS);
  EXPECT_EQ(after.write_buffer_mode, VI_FLUSH_ON_ACCESS);
  EXPECT_EQ(after.read_buffer_size, 4096u);
  EXPECT_TRUE(after.file_append);
  EXPECT_FALSE(after.tcp_nodelay);
  EXPECT_TRUE(after.tcp_keepalive);
}

// ---- Resource names ---------------------------------------------------------

TEST_F(ApiTest, ParsingTellsInterfaceNumberClassAndCanonicalName) {
  struct Case {
    const char* name;
    ViUInt16 type;
    ViUInt16 number;
    const char* resource_class;
    const char* canonical;
  };
  const Case cases[] = {
      {"TCPIP::192.168.200.200::INSTR", VI_INTF_TCPIP, 0, "INSTR",
       "TCPIP0::192.168.200.200::inst0::INSTR"},
      {"tcpip3::Scope::Inst1", VI_INTF_TCPIP, 3, "INSTR", "TCPIP3::Scope::Inst1::INSTR"},
      {"TCPIP::10.0.0.1,5000::INSTR", VI_INTF_TCPIP, 0, "INSTR",
       "TCPIP0::10.0.0.1,5000::inst0::INSTR"},
      {"TCPIP::[::1]::hislip0,4881", VI_INTF_TCPIP, 0, "INSTR",
       "TCPIP0::[::1]::hislip0,4881::INSTR"},
      {"TCPIP::192.168.200.200::7020::SOCKET", VI_INTF_TCPIP, 0, "SOCKET",
       "TCPIP0::192.168.200.200::7020::SOCKET"},
      {"usb::0x1d50::27137::mv1::instr", VI_INTF_USB, 0, "INSTR",
       "USB0::0x1D50::0x6A01::mv1::INSTR"},
      {"USB2::0x1D50::0x6A01::MV1::3::RAW", VI_INTF_USB, 2, "RAW",
       "USB2::0x1D50::0x6A01::MV1::3::RAW"},
      {"GPIB::12", VI_INTF_GPIB, 0, "INSTR", "GPIB0::12::INSTR"},
      {"gpib1::3::4::instr", VI_INTF_GPIB, 1, "INSTR", "GPIB1::3::4::INSTR"},
      {"GPIB0::INTFC", VI_INTF_GPIB, 0, "INTFC", "GPIB0::INTFC"},
      {"ASRL1::INSTR", VI_INTF_ASRL, 1, "INSTR", "ASRL1::INSTR"},
      {"VXI::8", VI_INTF_VXI, 0, "INSTR", "VXI0::8::INSTR"},
      {"GPIB-VXI2::BACKPLANE", VI_INTF_GPIB_VXI, 2, "BACKPLANE", "GPIB-VXI2::BACKPLANE"},
      {"PXI0::3-18.2::INSTR", VI_INTF_PXI, 0, "INSTR", "PXI0::3-18.2::INSTR"},
      {"FIREWIRE::1A2B", VI_INTF_FIREWIRE, 0, "INSTR", "FIREWIRE0::1A2B::INSTR"},
      {"TCPIP65535::h::INSTR", VI_INTF_TCPIP, 65535, "INSTR", "TCPIP65535::h::inst0::INSTR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViUInt16 type = 0;
    ViUInt16 number = 0;
    char resource_class[VI_FIND_BUFLEN];
    char canonical[VI_FIND_BUFLEN];
    char alias[VI_FIND_BUFLEN] = "old";
    ASSERT_EQ(
        library_.parse_resource(rm_, c.name, &type, &number, resource_class, canonical, alias),
        VI_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(number, c.number);
    EXPECT_STREQ(resource_class, c.resource_class);
    EXPECT_STREQ(canonical, c.canonical);
    EXPECT_STREQ(alias, "");
  }
  for (const char* bad : {"", "nonsense", "TCPIP65536::h::INSTR", "GPIB::40", "TCPIP::h::0::SOCKET",
                          "TCPIP::h::INSTR::x"}) {
    SCOPED_TRACE(bad);
    ViUInt16 type = 99;
    EXPECT_EQ(library_.parse_resource(rm_, bad, &type, nullptr, nullptr, nullptr, nullptr),
              VI_ERROR_INV_RSRC_NAME);
    EXPECT_EQ(type, 99) << "an output was written for a name that is none";
  }
}

TEST_F(ApiTest, OnlyTheClassesOfOurTransportsOpen) {
  for (const char* name : {"GPIB0::12::INSTR", "ASRL0::INSTR", "VXI0::1::INSTR", "PXI0::1::INSTR",
                           "USB::0x1D50::0x6A01::MV0001::RAW", "GPIB0::INTFC"}) {
    ViSession vi = 77;
    EXPECT_EQ(library_.open(rm_, name, VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND) << name;
    EXPECT_EQ(vi, VI_NULL);
  }
  EXPECT_EQ(device_->opens, 0);
}

TEST_F(ApiTest, ALongCanonicalNameIsCutAtTheBufferNotPastIt) {
  const std::string host(300, 'h');
  const std::string name = "TCPIP::" + host + "::INSTR";
  char canonical[VI_FIND_BUFLEN + 8];
  std::memset(canonical, kUntouched, sizeof canonical);
  ASSERT_EQ(
      library_.parse_resource(rm_, name.c_str(), nullptr, nullptr, nullptr, canonical, nullptr),
      VI_SUCCESS);
  EXPECT_EQ(strnlen(canonical, VI_FIND_BUFLEN), size_t{VI_FIND_BUFLEN - 1});
  EXPECT_EQ(std::string(canonical), ("TCPIP0::" + host).substr(0, VI_FIND_BUFLEN - 1));
  for (size_t i = VI_FIND_BUFLEN; i < sizeof canonical; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(canonical[i]), kUntouched);
  }
}

// ---- Status texts ---------------------------------------------------------

// Every completion and error code visa.h declares, by the value its
// definition computes.
std::vector<std::pair<std::string, ViStatus>> DeclaredStatuses() {
  std::ifstream header(MORVELT_VISA_H);
  std::stringstream text;
  text << header.rdbuf();
  const std::string source = text.str();
  static const std::regex kStatus(
      R"(#define (VI_(?:SUCCESS|WARN|ERROR)_\w+) \(\(ViStatus\)\((_VI_ERROR \+ )?0x([0-9A-F]+)L\)\))");
  std::vector<std::pair<std::string, ViStatus>> statuses;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), kStatus);
       it != std::sregex_iterator(); ++it) {
    uint32_t value = static_cast<uint32_t>(std::stoul((*it)[3], nullptr, 16));
    if ((*it)[2].matched) value |= 0x80000000u;
    statuses.emplace_back((*it)[1], static_cast<ViStatus>(value));
  }
  return statuses;
}

TEST_F(ApiTest, EveryDeclaredStatusHasATextOfItsOwn) {
  const auto statuses = DeclaredStatuses();
  ASSERT_GT(statuses.size(), 90u);
  std::set<std::string> texts;
  for (const auto& [name, status] : statuses) {
    char description[VI_FIND_BUFLEN + 8];
    std::memset(description, kUntouched, sizeof description);
    EXPECT_EQ(library_.status_description(rm_, status, description), VI_SUCCESS) << name;
    EXPECT_LT(strnlen(description, VI_FIND_BUFLEN), size_t{VI_FIND_BUFLEN}) << name;
    EXPECT_STRNE(description, visa::kUnknownStatusText) << name;
    EXPECT_TRUE(texts.insert(description).second) << name << " says what another code says";
    EXPECT_EQ(static_cast<uint8_t>(description[VI_FIND_BUFLEN]), kUntouched) << name;
  }
  EXPECT_EQ(library_.status_description(VI_NULL, VI_SUCCESS, nullptr), VI_ERROR_INV_PARAMETER);
}

TEST_F(ApiTest, AnUnknownStatusGetsTheGenericTextAndAWarning) {
  char description[VI_FIND_BUFLEN];
  for (ViStatus unknown :
       {ViStatus{1}, ViStatus{-1}, ViStatus{0x3FFF0001}, static_cast<ViStatus>(0xBFFFFFFFu)}) {
    EXPECT_EQ(library_.status_description(VI_NULL, unknown, description), VI_WARN_UNKNOWN_STATUS);
    EXPECT_STREQ(description, visa::kUnknownStatusText);
  }
  // Any object may ask; a handle that names none may not.
  const ViSession vi = Open(kVxi11);
  EXPECT_EQ(library_.status_description(vi, VI_ERROR_TMO, description), VI_SUCCESS);
  EXPECT_EQ(library_.status_description(vi + 100, VI_ERROR_TMO, description), VI_ERROR_INV_OBJECT);
}

// ---- Locks -----------------------------------------------------------------

uint64_t LockState(visa::Library& library, ViSession vi) {
  uint64_t state = 99;
  EXPECT_EQ(GetNumber(library, vi, VI_ATTR_RSRC_LOCK_STATE, 4, state), VI_SUCCESS);
  return state;
}

TEST_F(ApiTest, AnExclusiveLockKeepsEveryOtherSessionOutOfItsResourceOnly) {
  const ViSession holder = Open(kVxi11);
  // The same resource, written otherwise.
  const ViSession other = Open("tcpip0::192.0.2.7::INST0::instr");
  const ViSession elsewhere = Open(kHislip);
  ASSERT_EQ(library_.lock(holder, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(LockState(library_, other), VI_EXCLUSIVE_LOCK);
  EXPECT_EQ(LockState(library_, elsewhere), VI_NO_LOCK);

  ViUInt16 status_byte = 0;
  EXPECT_EQ(Write(other, "x"), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(Read(other), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(library_.clear(other), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(library_.read_status_byte(other, &status_byte), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(library_.assert_trigger(other, VI_TRIG_PROT_DEFAULT), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(library_.flush(other, VI_WRITE_BUF), VI_ERROR_RSRC_LOCKED);
  // Local attributes and events are the session's own.
  EXPECT_EQ(library_.set_attribute(other, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  EXPECT_EQ(library_.disable_event(other, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH),
            VI_SUCCESS_EVENT_DIS);

  EXPECT_EQ(Write(holder, "x"), VI_SUCCESS);
  EXPECT_EQ(library_.read_status_byte(holder, &status_byte), VI_SUCCESS);
  EXPECT_EQ(Write(elsewhere, "x"), VI_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(device_->mutex);
    EXPECT_EQ(device_->writes.size(), 2u) << "a refused write reached the device";
  }

  EXPECT_EQ(library_.unlock(holder), VI_SUCCESS);
  EXPECT_EQ(Write(other, "x"), VI_SUCCESS);
  EXPECT_EQ(library_.unlock(holder), VI_ERROR_SESN_NLOCKED);
}

TEST_F(ApiTest, SharedLocksLetInTheSessionsThatHoldTheKey) {
  const ViSession first = Open(kVxi11);
  const ViSession second = Open(kVxi11);
  const ViSession outsider = Open(kVxi11);
  char key[VI_FIND_BUFLEN];
  ASSERT_EQ(library_.lock(first, VI_SHARED_LOCK, 0, nullptr, key), VI_SUCCESS);
  ASSERT_GT(strlen(key), 0u);
  char second_key[VI_FIND_BUFLEN];
  ASSERT_EQ(library_.lock(second, VI_SHARED_LOCK, 0, key, second_key), VI_SUCCESS);
  EXPECT_STREQ(second_key, key);
  EXPECT_EQ(LockState(library_, outsider), VI_SHARED_LOCK);

  EXPECT_EQ(Write(first, "x"), VI_SUCCESS);
  EXPECT_EQ(Write(second, "x"), VI_SUCCESS);
  EXPECT_EQ(Write(outsider, "x"), VI_ERROR_RSRC_LOCKED);
  // Another key, or an exclusive lock, has to wait for the sharers.
  EXPECT_EQ(library_.lock(outsider, VI_SHARED_LOCK, 0, "another key", nullptr), VI_ERROR_TMO);
  EXPECT_EQ(library_.lock(outsider, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
  // A sharer asking for another key never gets it.
  EXPECT_EQ(library_.lock(second, VI_SHARED_LOCK, 0, "another key", nullptr),
            VI_ERROR_INV_ACCESS_KEY);

  EXPECT_EQ(library_.unlock(second), VI_SUCCESS);
  EXPECT_EQ(Write(second, "x"), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(library_.unlock(first), VI_SUCCESS);
  EXPECT_EQ(LockState(library_, outsider), VI_NO_LOCK);
  EXPECT_EQ(Write(outsider, "x"), VI_SUCCESS);
  // The key is free again once nobody shares it.
  EXPECT_EQ(library_.lock(outsider, VI_SHARED_LOCK, 0, key, nullptr), VI_SUCCESS);
}

TEST_F(ApiTest, LocksNestAndUnlockNewestKindFirst) {
  const ViSession vi = Open(kUsb);
  char key[VI_FIND_BUFLEN];
  char again[VI_FIND_BUFLEN];
  EXPECT_EQ(library_.lock(vi, VI_SHARED_LOCK, 0, "bench", key), VI_SUCCESS);
  EXPECT_STREQ(key, "bench");
  // A null key nests under the key the session shares already.
  EXPECT_EQ(library_.lock(vi, VI_SHARED_LOCK, 0, nullptr, again), VI_SUCCESS_NESTED_SHARED);
  EXPECT_STREQ(again, "bench");
  // A sharer may lock exclusively while nobody else shares.
  EXPECT_EQ(library_.lock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(library_.lock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(LockState(library_, vi), VI_EXCLUSIVE_LOCK);

  EXPECT_EQ(library_.unlock(vi), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(library_.unlock(vi), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(LockState(library_, vi), VI_SHARED_LOCK);
  EXPECT_EQ(library_.unlock(vi), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(library_.unlock(vi), VI_SUCCESS);
  EXPECT_EQ(library_.unlock(vi), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(LockState(library_, vi), VI_NO_LOCK);
}

TEST_F(ApiTest, ALockWaitEndsWhenTheHolderLetsGoOrAtItsTimeout) {
  const ViSession holder = Open(kHislip);
  const ViSession waiter = Open(kHislip);
  ASSERT_EQ(library_.lock(holder, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);

  constexpr ViUInt32 kWaitMs = 300;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.lock(waiter, VI_EXCLUSIVE_LOCK, kWaitMs, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_GE(since(start), Millis(kWaitMs));
  EXPECT_LT(since(start), Millis(kWaitMs) + kSlack);

  // Waiting without a limit: the unlock from another thread ends it.
  start = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(Millis(100));
    EXPECT_EQ(library_.unlock(holder), VI_SUCCESS);
  });
  EXPECT_EQ(library_.lock(waiter, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr),
            VI_SUCCESS);
  releaser.join();
  EXPECT_LT(since(start), kSlack);
  EXPECT_EQ(Write(holder, "x"), VI_ERROR_RSRC_LOCKED);
}

TEST_F(ApiTest, ClosingASessionReleasesItsLocksAndEndsItsLockWait) {
  const ViSession holder = Open(kVxi11);
  const ViSession waiter = Open(kVxi11);
  ASSERT_EQ(library_.lock(holder, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  ASSERT_EQ(library_.lock(holder, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr),
            VI_SUCCESS_NESTED_EXCLUSIVE);
  std::thread closer([&] {
    std::this_thread::sleep_for(Millis(100));
    EXPECT_EQ(library_.close(holder), VI_SUCCESS);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.lock(waiter, VI_EXCLUSIVE_LOCK, 5000, nullptr, nullptr), VI_SUCCESS);
  closer.join();
  EXPECT_LT(since(start), kSlack);

  // A session closed while it waits for a lock stops waiting.
  const ViSession late = Open(kVxi11);
  ViStatus late_status = VI_SUCCESS;
  std::thread late_waiter(
      [&] { late_status = library_.lock(late, VI_EXCLUSIVE_LOCK, 5000, nullptr, nullptr); });
  std::this_thread::sleep_for(Millis(100));
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.close(late), VI_SUCCESS);
  late_waiter.join();
  EXPECT_EQ(late_status, VI_ERROR_ABORT);
  EXPECT_LT(since(closed_at), kSlack);
}

TEST_F(ApiTest, OpeningWithALockTakesItAndWaitsForIt) {
  const ViSession first = Open(kVxi11, VI_EXCLUSIVE_LOCK, 0);
  EXPECT_EQ(LockState(library_, first), VI_EXCLUSIVE_LOCK);
  EXPECT_TRUE(device_->last_options.lock_device);

  constexpr ViUInt32 kWaitMs = 200;
  ViSession second = 77;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.open(rm_, kVxi11, VI_SHARED_LOCK, kWaitMs, &second), VI_ERROR_RSRC_LOCKED);
  EXPECT_GE(since(start), Millis(kWaitMs));
  EXPECT_EQ(second, VI_NULL);
  EXPECT_EQ(device_->opens, 1) << "a link was made for an open that could not have its lock";

  EXPECT_EQ(library_.unlock(first), VI_SUCCESS);
  second = Open(kVxi11, VI_SHARED_LOCK, kWaitMs);
  EXPECT_EQ(LockState(library_, first), VI_SHARED_LOCK);
  EXPECT_FALSE(device_->last_options.lock_device);
  EXPECT_EQ(Write(first, "x"), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(Write(second, "x"), VI_SUCCESS);
  // A configuration is asked for and there is none: the standard's warning.
  ViSession configured = VI_NULL;
  EXPECT_EQ(library_.open(rm_, kUsb, VI_LOAD_CONFIG, 0, &configured), VI_WARN_CONFIG_NLOADED);
  EXPECT_NE(configured, VI_NULL);
}

TEST_F(ApiTest, AccessKeysAreChecked) {
  const ViSession vi = Open(kVxi11);
  const std::string longest(VI_FIND_BUFLEN - 1, 'k');
  const std::string too_long(VI_FIND_BUFLEN, 'k');
  for (const char* bad : {"", "tab\tkey", "\x7f", too_long.c_str()}) {
    EXPECT_EQ(library_.lock(vi, VI_SHARED_LOCK, 0, bad, nullptr), VI_ERROR_INV_ACCESS_KEY)
        << "key of " << strlen(bad) << " bytes";
  }
  char key[VI_FIND_BUFLEN + 8];
  std::memset(key, kUntouched, sizeof key);
  EXPECT_EQ(library_.lock(vi, VI_SHARED_LOCK, 0, longest.c_str(), key), VI_SUCCESS);
  EXPECT_EQ(std::string(key), longest);
  EXPECT_EQ(static_cast<uint8_t>(key[VI_FIND_BUFLEN]), kUntouched);
  EXPECT_EQ(library_.lock(vi, VI_SHARED_LOCK | VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr),
            VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(library_.lock(vi, VI_NO_LOCK, 0, nullptr, nullptr), VI_ERROR_INV_LOCK_TYPE);
}

// ---- Threads -------------------------------------------------------------

TEST_F(ApiTest, ClosingFromAnotherThreadEndsAPendingReadAtOnce) {
  device_->hold_reads = true;
  const ViSession vi = Open(kUsb);
  ASSERT_EQ(library_.set_attribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  ViStatus status = VI_SUCCESS;
  std::thread reader([&] { status = Read(vi); });
  {
    std::unique_lock<std::mutex> lock(device_->mutex);
    ASSERT_TRUE(device_->changed.wait_for(lock, std::chrono::seconds(5),
                                          [&] { return device_->reads_waiting == 1; }));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(library_.close(rm_), VI_SUCCESS);
  reader.join();
  EXPECT_LT(since(start), kSlack);
  EXPECT_EQ(status, VI_ERROR_ABORT);
  std::lock_guard<std::mutex> lock(device_->mutex);
  EXPECT_EQ(device_->interrupts, 1);
  EXPECT_EQ(device_->closes, 1);
  rm_ = VI_NULL;
}

TEST_F(ApiTest, ClosingAnIdleSessionInterruptsNothing) {
  const ViSession vi = Open(kVxi11);
  EXPECT_EQ(library_.close(vi), VI_SUCCESS);
  EXPECT_EQ(device_->interrupts, 0);
  EXPECT_EQ(device_->closes, 1);
  EXPECT_EQ(Write(vi, "x"), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(library_.close(vi), VI_ERROR_INV_OBJECT);
}

// ---- What comes with later layers ---------------------------------------

// The formatted-I/O buffers, files, the status byte by string and device
// clear reach each session's own I/O rules; the rules themselves are
// tested in message_io_test and formatted_buffers_test.
TEST_F(ApiTest, BuffersFilesAndClearWorkOnTheSessionsOwnRules) {
  const ViSession vi = Open(kVxi11);
  const ViSession other = Open(kHislip);
  ViUInt32 count = 99;
  // Gathered until flushed: one message, and the other session's buffer
  // is its own.
  const ViByte part[] = {'A', 'B'};
  EXPECT_EQ(library_.buffered_write(vi, part, sizeof part, &count), VI_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(library_.buffered_write(other, part, 1, &count), VI_SUCCESS);
  EXPECT_EQ(library_.buffered_write(vi, part, 1, &count), VI_SUCCESS);
  EXPECT_TRUE(device_->writes.empty());
  EXPECT_EQ(library_.flush(vi, VI_WRITE_BUF), VI_SUCCESS);
  EXPECT_EQ(device_->writes, std::vector<std::string>{"ABA"});

  ViUInt32 size = 0;
  EXPECT_EQ(library_.set_buffer(vi, VI_READ_BUF | VI_WRITE_BUF, 100), VI_SUCCESS);
  EXPECT_EQ(library_.get_attribute(vi, VI_ATTR_RD_BUF_SIZE, &size), VI_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(library_.get_attribute(vi, VI_ATTR_WR_BUF_SIZE, &size), VI_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(library_.get_attribute(other, VI_ATTR_WR_BUF_SIZE, &size), VI_SUCCESS);
  EXPECT_EQ(size, visa::kDefaultBufferSize);

  // A reply read in part: viClear drops the rest with the device's.
  device_->replies.push_back("0123456789\n");
  ViByte buffer[4];
  EXPECT_EQ(library_.buffered_read(vi, buffer, sizeof buffer, &count), VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(library_.clear(vi), VI_SUCCESS);
  EXPECT_EQ(device_->clears, 1);
  device_->replies.push_back("next\n");
  ViByte reply[16];
  EXPECT_EQ(library_.buffered_read(vi, reply, sizeof reply, &count), VI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), count), "next\n");

  // The status byte as the 488.2 strings protocol asks it.
  EXPECT_EQ(library_.set_attribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  device_->replies.push_back("72\n");
  ViUInt16 status_byte = 0;
  EXPECT_EQ(library_.read_status_byte(vi, &status_byte), VI_SUCCESS);
  EXPECT_EQ(status_byte, 72);
  EXPECT_EQ(device_->writes.back(), "*STB?\n");

  char path[] = "/tmp/morvelt-api-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  device_->replies.push_back("to file\n");
  EXPECT_EQ(library_.read_to_file(vi, path, 64, &count), VI_SUCCESS);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(library_.write_from_file(vi, path, 64, &count), VI_SUCCESS);
  EXPECT_EQ(device_->writes.back(), "to file\n");
  unlink(path);
  EXPECT_EQ(library_.read_to_file(vi, "/nonexistent/dir/file", 8, &count), VI_ERROR_FILE_ACCESS);

  // Masks the standard does not have are refused.
  EXPECT_EQ(library_.set_buffer(vi, 0, 100), VI_ERROR_INV_MASK);
  EXPECT_EQ(library_.set_buffer(vi, VI_READ_BUF_DISCARD, 100), VI_ERROR_INV_MASK);
  EXPECT_EQ(library_.flush(vi, 0), VI_ERROR_INV_MASK);
  EXPECT_EQ(library_.flush(vi, VI_READ_BUF | VI_READ_BUF_DISCARD), VI_ERROR_INV_MASK);
  EXPECT_EQ(library_.flush(vi, 0x100), VI_ERROR_INV_MASK);
}

// A link with no trigger or remote control of its own says so; what no
// message-based transport has is refused before the link is asked.
TEST_F(ApiTest, TriggerAndRemoteControlAskTheLink) {
  const ViSession vi = Open(kSocket);
  EXPECT_EQ(library_.assert_trigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.assert_trigger(vi, VI_TRIG_PROT_ON), VI_ERROR_INV_PROT);
  EXPECT_EQ(library_.gpib_control_ren(vi, VI_GPIB_REN_ASSERT), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.gpib_control_ren(vi, VI_GPIB_REN_ADDRESS_GTL + 1), VI_ERROR_INV_MODE);
}

TEST_F(ApiTest, FindGivesTheStandardsStatusesWithoutSources) {
  const ViSession vi = Open(kVxi11);
  char description[VI_FIND_BUFLEN] = "old";
  ViFindList list = 5;
  ViUInt32 count = 5;
  EXPECT_EQ(library_.find_resources(rm_, "?*::INSTR", &list, &count, description),
            VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(list, VI_NULL);
  EXPECT_EQ(count, 0u);
  EXPECT_STREQ(description, "");
  EXPECT_EQ(library_.find_resources(rm_, nullptr, &list, &count, description), VI_ERROR_INV_EXPR);
  EXPECT_EQ(library_.find_resources(vi, "?*", nullptr, nullptr, nullptr), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.find_next(12345, description), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(library_.find_next(rm_, description), VI_ERROR_NSUP_OPER);
}

ViStatus _VI_FUNCH Handler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; }
ViStatus _VI_FUNCH OtherHandler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; }

TEST_F(ApiTest, HandlersAreInstalledAndUninstalledByHandlerAndUserHandle) {
  const ViSession vi = Open(kHislip);
  int user = 0;
  EXPECT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, Handler, &user), VI_SUCCESS);
  EXPECT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, OtherHandler, nullptr), VI_SUCCESS);
  EXPECT_EQ(library_.install_handler(vi, VI_EVENT_EXCEPTION, Handler, nullptr), VI_SUCCESS);
  EXPECT_EQ(library_.install_handler(vi, VI_EVENT_SERVICE_REQ, nullptr, nullptr),
            VI_ERROR_INV_HNDLR_REF);
  EXPECT_EQ(library_.install_handler(vi, VI_EVENT_USB_INTR, Handler, nullptr), VI_ERROR_INV_EVENT);
  // The user handle is part of what names a handler.
  EXPECT_EQ(library_.uninstall_handler(vi, VI_EVENT_SERVICE_REQ, Handler, nullptr),
            VI_ERROR_INV_HNDLR_REF);
  EXPECT_EQ(library_.uninstall_handler(vi, VI_EVENT_SERVICE_REQ, Handler, &user), VI_SUCCESS);
  EXPECT_EQ(library_.uninstall_handler(vi, VI_EVENT_SERVICE_REQ, Handler, &user),
            VI_ERROR_INV_HNDLR_REF);
  // VI_ANY_HNDLR: every handler of the type.
  EXPECT_EQ(library_.uninstall_handler(vi, VI_EVENT_SERVICE_REQ, VI_ANY_HNDLR, nullptr),
            VI_SUCCESS);
  EXPECT_EQ(library_.uninstall_handler(vi, VI_EVENT_SERVICE_REQ, VI_ANY_HNDLR, nullptr),
            VI_ERROR_INV_HNDLR_REF);
  EXPECT_EQ(library_.uninstall_handler(vi, VI_EVENT_EXCEPTION, Handler, nullptr), VI_SUCCESS);
}

// ---- Bad input ---------------------------------------------------------------

TEST_F(ApiTest, HandlesOfTheWrongKindOrOfNothingAreRefused) {
  const ViSession vi = Open(kVxi11);
  const ViSession nothing = vi + 1000;
  ViByte buffer[4];
  ViUInt16 stb = 0;
  ViUInt32 count = 0;
  // Operations of sessions on a manager, and the other way round.
  EXPECT_EQ(Write(rm_, "x"), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.read_status_byte(rm_, &stb), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.lock(rm_, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(library_.parse_resource(vi, kVxi11, nullptr, nullptr, nullptr, nullptr, nullptr),
            VI_ERROR_NSUP_OPER);
  ViSession opened = 5;
  EXPECT_EQ(library_.open(vi, kVxi11, VI_NO_LOCK, 0, &opened), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(opened, VI_NULL);
  // A handle of nothing.
  for (ViObject bad : {nothing, ViObject{VI_NULL}}) {
    EXPECT_EQ(Write(bad, "x"), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.read(bad, buffer, 4, &count), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.clear(bad), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.read_status_byte(bad, &stb), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.unlock(bad), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.set_attribute(bad, VI_ATTR_TMO_VALUE, 1), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.get_attribute(bad, VI_ATTR_TMO_VALUE, &count), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.enable_event(bad, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL),
              VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.set_buffer(bad, 0, 0), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.read_async(bad, nullptr, 4, nullptr), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(library_.parse_resource(bad, kVxi11, nullptr, nullptr, nullptr, nullptr, nullptr),
              VI_ERROR_INV_OBJECT);
  }
  EXPECT_EQ(library_.close(VI_NULL), VI_WARN_NULL_OBJECT);
  EXPECT_EQ(library_.close(nothing), VI_ERROR_INV_OBJECT);
}

TEST_F(ApiTest, NullPointersAreRefusedWhereTheValueIsNeededAndSkippedWhereItIsNot) {
  const ViSession vi = Open(kVxi11);
  EXPECT_EQ(library_.open_default_rm(nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(library_.open(rm_, kVxi11, VI_NO_LOCK, 0, nullptr), VI_ERROR_INV_PARAMETER);
  ViSession opened = VI_NULL;
  EXPECT_EQ(library_.open(rm_, nullptr, VI_NO_LOCK, 0, &opened), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(library_.parse_resource(rm_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(library_.get_attribute(vi, VI_ATTR_TMO_VALUE, nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(library_.read_status_byte(vi, nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(library_.read(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(library_.write(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(library_.buffered_read(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(library_.buffered_write(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(library_.read_async(vi, nullptr, 1, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(library_.read_to_file(vi, nullptr, 1, nullptr), VI_ERROR_FILE_ACCESS);
  EXPECT_EQ(library_.write_from_file(vi, nullptr, 1, nullptr), VI_ERROR_FILE_ACCESS);
  {
    std::lock_guard<std::mutex> lock(device_->mutex);
    EXPECT_TRUE(device_->writes.empty());
  }
  // Optional outputs: the call does its work without them.
  EXPECT_EQ(library_.parse_resource(rm_, kVxi11, nullptr, nullptr, nullptr, nullptr, nullptr),
            VI_SUCCESS);
  EXPECT_EQ(library_.write(vi, nullptr, 0, nullptr), VI_SUCCESS);
  device_->replies.push_back("ok");
  ViByte buffer[4];
  EXPECT_EQ(library_.read(vi, buffer, sizeof buffer, nullptr), VI_SUCCESS);
  EXPECT_EQ(library_.lock(vi, VI_SHARED_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
}

}  // namespace
