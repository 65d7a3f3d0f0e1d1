#include "visa/links/resource_name.h"

#include <gtest/gtest.h>

namespace {

using visa::ParseResult;
using visa::Protocol;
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
    EXPECT_EQ(name.protocol, Protocol::kVxi11);
  }
}

TEST(ResourceName, AcceptsHislipForms) {
  const ValidCase cases[] = {
      {"TCPIP::10.0.0.1::hislip0::INSTR", 0, "10.0.0.1", true, 0, "hislip0"},
      {"TCPIP2::scope.lab.example::hislip1,4881::INSTR", 2, "scope.lab.example", false, 4881,
       "hislip1"},
      {"tcpip::[::1]::HiSLIP12::instr", 0, "::1", true, 0, "HiSLIP12"},
      {"TCPIP::10.0.0.1::hislip0,65535", 0, "10.0.0.1", true, 65535, "hislip0"},
      {"TCPIP::10.0.0.1::hislipHCCU::INSTR", 0, "10.0.0.1", true, 0, "hislipHCCU"},
      {"TCPIP::10.0.0.1::hislip0x,4881", 0, "10.0.0.1", true, 4881, "hislip0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOk);
    EXPECT_EQ(name.protocol, Protocol::kHislip);
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.host, c.host);
    EXPECT_EQ(name.host_is_literal, c.literal);
    EXPECT_EQ(name.port, c.port);
    EXPECT_EQ(name.device, c.device);
  }
}

TEST(ResourceName, AcceptsUsbForms) {
  struct UsbCase {
    const char* text;
    uint32_t board;
    uint16_t vendor_id;
    uint16_t product_id;
    const char* serial;
    int interface_number;
  };
  const UsbCase cases[] = {
      {"USB::0x1AB1::0x04CE::DS1ZA1234::INSTR", 0, 0x1AB1, 0x04CE, "DS1ZA1234", -1},
      {"usb0::0x1ab1::0X04ce::ds1za1234::instr", 0, 0x1AB1, 0x04CE, "ds1za1234", -1},
      {"USB3::6833::1230::SN-7_a.b::2::INSTR", 3, 6833, 1230, "SN-7_a.b", 2},
      {"USB::0xFFFF::0::x::255", 0, 0xFFFF, 0, "x", 255},
      {"USB::65535::0x0001::MY#SERIAL,1", 0, 0xFFFF, 1, "MY#SERIAL,1", -1},
      // Only "::" separates: a single colon or a bracket is part of the serial.
      {"USB::0x1::0x2::a:b[c::0::INSTR", 0, 1, 2, "a:b[c", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOk);
    EXPECT_EQ(name.protocol, Protocol::kUsbtmc);
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.vendor_id, c.vendor_id);
    EXPECT_EQ(name.product_id, c.product_id);
    EXPECT_EQ(name.serial, c.serial);
    EXPECT_EQ(name.interface_number, c.interface_number);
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
      // HiSLIP: letters and digits after hislip, a port only in the
      // sub-address.
      "TCPIP::10.0.0.1::hislip::INSTR",
      "TCPIP::10.0.0.1::hislip_0::INSTR",
      "TCPIP::10.0.0.1::hislip-x::INSTR",
      "TCPIP::10.0.0.1::hislip0,::INSTR",
      "TCPIP::10.0.0.1::hislip0,0::INSTR",
      "TCPIP::10.0.0.1::hislip0,65536::INSTR",
      "TCPIP::10.0.0.1::hislip0,4880,1::INSTR",
      "TCPIP::10.0.0.1,4880::hislip0::INSTR",
      // USB: 16-bit ids, a printable serial, an interface number below 256.
      "USB::0x1234::0x5678::INSTR",
      "USB::0x1234::INSTR",
      "USB::",
      "USB",
      "USB::0x1234::0x5678::SN::1::2::INSTR",
      "USB::0x10000::0x5678::SN::INSTR",
      "USB::65536::0x5678::SN::INSTR",
      "USB::0x::0x5678::SN::INSTR",
      "USB::0xG1::0x5678::SN::INSTR",
      "USB::-1::0x5678::SN::INSTR",
      "USB::1234h::0x5678::SN::INSTR",
      "USB::0x1234::0x5678::::INSTR",
      "USB::0x1234::0x5678::S N::INSTR",
      "USB::0x1234::0x5678::SN\x7f::INSTR",
      "USB::0x1234::0x5678::SN::256::INSTR",
      "USB::0x1234::0x5678::SN::x1::INSTR",
      "USB::0x1234::0x5678::SN::INSTR::INSTR",
      "USBX::0x1234::0x5678::SN::INSTR",
      // The serial number would run into the separator after it.
      "USB2::4660::22136::USB2SN:",
      "USB::0x1234::0x5678::SN:::INSTR",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kMalformed);
  }
}

TEST(ResourceName, SocketNamesAreRawTcp) {
  const ValidCase cases[] = {
      {"TCPIP::10.0.0.1::5025::SOCKET", 0, "10.0.0.1", true, 5025, ""},
      {"tcpip2::scope.lab.example::65535::socket", 2, "scope.lab.example", false, 65535, ""},
      {"TCPIP::[::1]::7::SOCKET", 0, "::1", true, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOk);
    EXPECT_EQ(name.protocol, Protocol::kSocket);
    EXPECT_EQ(name.resource_class, "SOCKET");
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.host, c.host);
    EXPECT_EQ(name.port, c.port);
  }
  for (const char* text : {"TCPIP::10.0.0.1::SOCKET", "TCPIP::10.0.0.1::0::SOCKET",
                           "TCPIP::10.0.0.1::65536::SOCKET", "TCPIP::10.0.0.1,80::5025::SOCKET",
                           "TCPIP::10.0.0.1::inst0::SOCKET", "TCPIP::10.0.0.1::1::2::SOCKET"}) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kMalformed);
  }
}

// ASRL: the n-th port counted from 1, or a device path kept as written.
TEST(ResourceName, SerialNamesNameTheirDevice) {
  struct Case {
    const char* text;
    uint32_t board;
    const char* device;
    bool by_path;
  };
  const Case cases[] = {
      {"ASRL1::INSTR", 1, "/dev/ttyS0", false},
      {"asrl12::instr", 12, "/dev/ttyS11", false},
      {"ASRL/dev/ttyUSB0::INSTR", 0, "/dev/ttyUSB0", true},
      {"asrl/dev/ttyACM1", 0, "/dev/ttyACM1", true},
      {"ASRL/dev/serial/by-id/usb-Box_01-if00::INSTR", 0, "/dev/serial/by-id/usb-Box_01-if00",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOk);
    EXPECT_EQ(name.protocol, Protocol::kSerial);
    EXPECT_EQ(name.interface_type, visa::InterfaceType::kAsrl);
    EXPECT_EQ(name.resource_class, "INSTR");
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.serial_device, c.device);
    EXPECT_EQ(name.serial_by_path, c.by_path);
  }
  for (const char* text : {"ASRL1::2::INSTR", "ASRL1::SOCKET", "ASRL/::INSTR",
                           "ASRL/dev/ttyS0::1::INSTR", "ASRLx::INSTR", "ASRL/dev/ttyS0:",
                           "ASRL/dev/x:::INSTR"}) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kMalformed);
  }
}

// Interfaces and classes we only tell apart: their interface, board and
// class are known, their parts kept as written.
TEST(ResourceName, OtherInterfacesAndClassesAreNotOurs) {
  using visa::InterfaceType;
  struct Case {
    const char* text;
    InterfaceType type;
    uint32_t board;
    const char* resource_class;
    std::vector<std::string> address;
  };
  const Case cases[] = {
      {"GPIB0::12::INSTR", InterfaceType::kGpib, 0, "INSTR", {"12"}},
      {"gpib::1::0::instr", InterfaceType::kGpib, 0, "INSTR", {"1", "0"}},
      {"GPIB2::INTFC", InterfaceType::kGpib, 2, "INTFC", {}},
      // Serial ports are counted from 1.
      {"ASRL0::INSTR", InterfaceType::kAsrl, 0, "INSTR", {}},
      {"VXI0::1::INSTR", InterfaceType::kVxi, 0, "INSTR", {"1"}},
      {"VXI::MEMACC", InterfaceType::kVxi, 0, "MEMACC", {}},
      {"GPIB-VXI3::7", InterfaceType::kGpibVxi, 3, "INSTR", {"7"}},
      {"PXI0::2-3.1::INSTR", InterfaceType::kPxi, 0, "INSTR", {"2-3.1"}},
      {"PXI1::CHASSIS1::SLOT4", InterfaceType::kPxi, 1, "INSTR", {"CHASSIS1", "SLOT4"}},
      {"PXI0::1::BACKPLANE", InterfaceType::kPxi, 0, "BACKPLANE", {"1"}},
      {"FIREWIRE::8A3B::INSTR", InterfaceType::kFirewire, 0, "INSTR", {"8A3B"}},
      {"USB0::0x1234::0x5678::SN1::RAW", InterfaceType::kUsb, 0, "RAW", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(visa::parse_resource_name(c.text, name), ParseResult::kOtherResource);
    EXPECT_EQ(name.interface_type, c.type);
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.resource_class, c.resource_class);
    EXPECT_EQ(name.address, c.address);
  }
  for (const char* text : {"GPIB0::31::INSTR", "GPIB0::1::2::3::INSTR", "GPIB0::12::INTFC",
                           "ASRL1::2::INSTR", "VXI0::256::INSTR", "VXI0::MEMACC::INSTR",
                           "GPIB-VXI0::SERVANT", "PXI0::MEMACC::1", "FIREWIRE::xyz::INSTR",
                           "ENET::1::INSTR"}) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(visa::parse_resource_name(text, name), ParseResult::kMalformed);
  }
}

}  // namespace
