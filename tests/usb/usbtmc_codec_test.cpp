// The USBTMC codec: headers both ways, padding, bTag sequence, capabilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/usbtmc.h"

namespace {

TEST(UsbtmcCodec, IdnMessageAsTheUsb488TextShowsIt) {
  const std::string idn = "*IDN?\n";
  const auto transfer = usbtmc::encode_dev_dep_msg_out(
      1, reinterpret_cast<const uint8_t*>(idn.data()), static_cast<uint32_t>(idn.size()), true);
  const std::vector<uint8_t> expected = {1, 0x01, 0xFE, 0, 6, 0, 0, 0, 0x01, 0, 0, 0,
                                         '*', 'I', 'D', 'N', '?', '\n', 0, 0};
  EXPECT_EQ(transfer, expected);
}

TEST(UsbtmcCodec, HeadersRoundTrip) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t msg_id;
    uint8_t tag;
    uint32_t size;
    uint8_t attributes;
    uint8_t term_char;
  };
  const Case cases[] = {
      {usbtmc::encode_request_dev_dep_msg_in(2, 100, false, '\n'), usbtmc::kRequestDevDepMsgIn, 2,
       100, 0, 0},
      {usbtmc::encode_request_dev_dep_msg_in(255, 0x01020304, true, ','),
       usbtmc::kRequestDevDepMsgIn, 255, 0x01020304, usbtmc::kAttrTermCharEnabled, ','},
      {usbtmc::encode_dev_dep_msg_in(7, reinterpret_cast<const uint8_t*>("ab"), 2, false, true),
       usbtmc::kDevDepMsgIn, 7, 2, usbtmc::kAttrTermCharMatched, 0},
  };
  for (const Case& c : cases) {
    usbtmc::BulkHeader header;
    ASSERT_EQ(usbtmc::decode_header(c.bytes.data(), c.bytes.size(), header),
              usbtmc::HeaderCheck::kOk);
    EXPECT_EQ(header.msg_id, c.msg_id);
    EXPECT_EQ(header.tag, c.tag);
    EXPECT_EQ(header.transfer_size, c.size);
    EXPECT_EQ(header.attributes, c.attributes);
    EXPECT_EQ(header.term_char, c.term_char);
  }
}

TEST(UsbtmcCodec, MalformedHeadersAreRefused) {
  std::vector<uint8_t> header = usbtmc::encode_request_dev_dep_msg_in(5, 1, false, 0);
  usbtmc::BulkHeader out;
  EXPECT_EQ(usbtmc::decode_header(header.data(), usbtmc::kHeaderSize - 1, out),
            usbtmc::HeaderCheck::kTooShort);
  header[2] ^= 1;
  EXPECT_EQ(usbtmc::decode_header(header.data(), header.size(), out),
            usbtmc::HeaderCheck::kBadTagInverse);
  header[1] = 0;
  header[2] = 0xFF;
  EXPECT_EQ(usbtmc::decode_header(header.data(), header.size(), out),
            usbtmc::HeaderCheck::kZeroTag);
}

TEST(UsbtmcCodec, OutTransfersArePaddedToFourBytes) {
  for (uint32_t size = 1; size <= 9; ++size) {
    const std::vector<uint8_t> data(size, 'x');
    const auto transfer = usbtmc::encode_dev_dep_msg_out(3, data.data(), size, false);
    EXPECT_EQ(transfer.size() % usbtmc::kOutAlignment, 0u);
    EXPECT_LT(transfer.size() - usbtmc::kHeaderSize - size, usbtmc::kOutAlignment);
  }
}

TEST(UsbtmcCodec, TagsRunFromOneTo255AndNeverZero) {
  EXPECT_EQ(usbtmc::next_tag(0), 1);
  EXPECT_EQ(usbtmc::next_tag(1), 2);
  EXPECT_EQ(usbtmc::next_tag(255), 1);
  EXPECT_EQ(usbtmc::next_status_tag(0), usbtmc::kFirstStatusTag);
  EXPECT_EQ(usbtmc::next_status_tag(127), usbtmc::kFirstStatusTag);
  EXPECT_EQ(usbtmc::next_status_tag(2), 3);
}

// The fields in order, to compare two answers at once.
std::vector<unsigned> Fields(const usbtmc::Capabilities& c) {
  return {c.status,
          c.bcd_usbtmc,
          c.interface_capabilities,
          c.device_capabilities,
          c.bcd_usb488,
          c.usb488_interface_capabilities,
          c.usb488_device_capabilities};
}

TEST(UsbtmcCodec, CapabilitiesRoundTrip) {
  // No two fields alike and none at its default, so that a field read from
  // the wrong offset shows.
  usbtmc::Capabilities capabilities;
  capabilities.status = usbtmc::kStatusPending;
  capabilities.bcd_usbtmc = 0x0110;
  capabilities.interface_capabilities = usbtmc::kCapIndicatorPulse | usbtmc::kCapListenOnly;
  capabilities.device_capabilities = usbtmc::kCapTermChar;
  capabilities.bcd_usb488 = 0x0123;
  capabilities.usb488_interface_capabilities = 0x07;
  capabilities.usb488_device_capabilities = 0x0F;
  const auto bytes = usbtmc::encode_capabilities(capabilities);
  // USBTMC: status, reserved, bcdUSBTMC, interface and device capabilities,
  // six reserved bytes; USB488: bcdUSB488, interface and device
  // capabilities, eight reserved bytes. Little-endian.
  const std::vector<uint8_t> expected = {0x02, 0, 0x10, 0x01, 0x05, 0x01, 0, 0, 0, 0, 0, 0,
                                         0x23, 0x01, 0x07, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(bytes.size(), usbtmc::kCapabilitiesLength);
  EXPECT_EQ(bytes, expected);
  usbtmc::Capabilities decoded;
  ASSERT_TRUE(usbtmc::decode_capabilities(bytes.data(), bytes.size(), decoded));
  EXPECT_EQ(Fields(decoded), Fields(capabilities));
  EXPECT_FALSE(usbtmc::decode_capabilities(bytes.data(), 5, decoded));

  // A device without the USB488 subclass may answer with the USBTMC part
  // alone: nothing after it is read, and what an earlier answer said is gone.
  const size_t usbtmc_part = 12;
  usbtmc::Capabilities plain = capabilities;
  plain.bcd_usb488 = 0;
  plain.usb488_interface_capabilities = 0;
  plain.usb488_device_capabilities = 0;
  ASSERT_TRUE(usbtmc::decode_capabilities(bytes.data(), usbtmc_part, decoded));
  EXPECT_EQ(Fields(decoded), Fields(plain));
}

}  // namespace
