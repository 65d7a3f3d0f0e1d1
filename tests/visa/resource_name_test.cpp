#include "visa/resource_name.h"

#include <gtest/gtest.h>

namespace {

using visa::ParseResult;
using visa::ResourceName;

struct ValidCase {
  const char* text;
  uint32_t board;
  const char* host;
  bool literal;
  uint16_t port;
  const char* device;
};

TEST(ResourceName, AcceptsTcpipForms) {
  const ValidCase cases[] = {
      {"TCPIP::192.168.1.20::INSTR", 0, "192.168.1.20", true, 0, "inst0"},
      {"TCPIP0::192.168.1.20::inst0::INSTR", 0, "192.168.1.20", true, 0, "inst0"},
      {"TCPIP3::10.0.0.1::gpib0,5::INSTR", 3, "10.0.0.1", true, 0, "gpib0,5"},
      {"tcpip::scope.lab.example::instr", 0, "scope.lab.example", false, 0, "inst0"},
      {"TcPiP::Scope-7::Inst1::InStR", 0, "Scope-7", false, 0, "Inst1"},
      {"TCPIP::10.0.0.1", 0, "10.0.0.1", true, 0, "inst0"},
      {"TCPIP::10.0.0.1::inst2", 0, "10.0.0.1", true, 0, "inst2"},
      {"TCPIP::[::1]::INSTR", 0, "::1", true, 0, "inst0"},
      {"TCPIP::[fe80::1%eth0]::inst0::INSTR", 0, "fe80::1%eth0", true, 0, "inst0"},
      {"TCPIP::[::ffff:10.0.0.1],1024::INSTR", 0, "::ffff:10.0.0.1", true, 1024, "inst0"},
      {"TCPIP::127.0.0.1,5000::INSTR", 0, "127.0.0.1", true, 5000, "inst0"},
      {"TCPIP::localhost,65535::inst0::INSTR", 0, "localhost", false, 65535, "inst0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOk);
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.host, c.host);
    EXPECT_EQ(name.host_is_literal, c.literal);
    EXPECT_EQ(name.port, c.port);
    EXPECT_EQ(name.device, c.device);
  }
}

TEST(ResourceName, RejectsMalformedNames) {
  const char* cases[] = {
      "",
      "TCPIP",
      "TCPIP::",
      "TCPIP::::INSTR",
      "TCPIP::INSTR",
      "TCPIP::10.0.0.1::",
      "TCPIP::10.0.0.1::::INSTR",
      "TCPIP::10.0.0.1::inst0::extra::INSTR",
      "TCPIPX::10.0.0.1::INSTR",
      "TCPIP-1::10.0.0.1::INSTR",
      "TCPIP1a::10.0.0.1::INSTR",
      "TCPIP::10.0.0.256::INSTR",
      "TCPIP::10.0.0::INSTR",
      "TCPIP::host name::INSTR",
      " TCPIP::10.0.0.1::INSTR",
      "TCPIP::10.0.0.1::INSTR ",
      "TCPIP::10.0.0.1,::INSTR",
      "TCPIP::10.0.0.1,0::INSTR",
      "TCPIP::10.0.0.1,65536::INSTR",
      "TCPIP::10.0.0.1,-5::INSTR",
      "TCPIP::10.0.0.1,50x::INSTR",
      "TCPIP::[::1::INSTR",
      "TCPIP::[]::INSTR",
      "TCPIP::[zz::1]::INSTR",
      "TCPIP::[::1]5000::INSTR",
      "TCPIP::[::1%]::INSTR",
      "TCPIP::::1::INSTR",
      "TCPIP::10.0.0.1::in st0::INSTR",
      "TCPIP::10.0.0.1::[inst0]::INSTR",
      "FOO::10.0.0.1::INSTR",
      "::INSTR",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kMalformed);
  }
}

TEST(ResourceName, OtherInterfacesAndClassesAreNotOurs) {
  const char* cases[] = {
      "GPIB0::12::INSTR",   "gpib::1::0::INSTR",        "ASRL1::INSTR",
      "VXI0::1::INSTR", "GPIB-VXI0::1::INSTR",
      "TCPIP::10.0.0.1::5025::SOCKET",   "tcpip0::10.0.0.1::5025::socket",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kOtherResource);
  }
}

TEST(ResourceName, UsbForms) {
  struct Case {
    const char* text;
    uint16_t vendor_id;
    uint16_t product_id;
    const char* serial;
    int interface_number;
  };
  const Case cases[] = {
      {"USB0::0x1D50::0x6A01::MV0001::INSTR", 0x1D50, 0x6A01, "MV0001", -1},
      {"usb::0x1d50::0x6a01::mv0001::instr", 0x1D50, 0x6A01, "mv0001", -1},
      {"USB3::7504::27137::MV0001", 0x1D50, 0x6A01, "MV0001", -1},
      {"USB0::0x1D50::0x6A01::MV0001::2::INSTR", 0x1D50, 0x6A01, "MV0001", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOk);
    EXPECT_EQ(name.protocol, visa::Protocol::kUsbtmc);
    EXPECT_EQ(name.vendor_id, c.vendor_id);
    EXPECT_EQ(name.product_id, c.product_id);
    EXPECT_EQ(name.serial, c.serial);
    EXPECT_EQ(name.interface_number, c.interface_number);
  }
  for (const char* text : {"USB0::0x1D50::0x6A01::INSTR", "USB0::0x10000::1::S::INSTR",
                           "USB0::65536::1::S::INSTR", "USB0::0x::1::S::INSTR",
                           "USB0::1::2::S::x::INSTR", "USB0::1::2::S::256::INSTR",
                           "USB0::1::2::S::0::1::INSTR"}) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kMalformed);
  }
}

}  // namespace
