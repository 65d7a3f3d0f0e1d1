// The DNS codec against RFC 1035's layout (header, questions, records, name
// compression) as mDNS and DNS-SD use it, against itself (round trips), and
// against hostile messages: every way a length, a count or a compression
// pointer can lie must be refused, never read past the message or loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "proto/dns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A legacy unicast answer to "PTR _lxi._tcp.local?": the question, the PTR
// answer pointing into it, and SRV, TXT and A records in the additional
// section, laid out by hand after RFC 1035 sections 4.1 and 4.1.4.
const Bytes kLxiAnswer = {
    0x12, 0x34, 0x84, 0x00,  // id, flags: response, authoritative
    0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03,
    // question at 12: _lxi._tcp.local PTR IN
    4, '_', 'l', 'x', 'i', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
    0x00, 0x0C, 0x00, 0x01,
    // answer at 33: -> 12, PTR IN, TTL 10, 6 bytes: "Box" + -> 12
    0xC0, 0x0C, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x06,
    3, 'B', 'o', 'x', 0xC0, 0x0C,
    // additional at 51: -> 45 (Box._lxi._tcp.local), SRV IN, TTL 10, 12 bytes
    0xC0, 0x2D, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0C,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x50,  // priority 0, weight 0, port 80
    3, 'b', 'o', 'x', 0xC0, 0x16,        // box.local (local at 22)
    // additional: -> 45, TXT IN, TTL 10, 21 bytes: two strings
    0xC0, 0x2D, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x15,
    9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1',
    10, 'M', 'o', 'd', 'e', 'l', '=', 'P', 'L', 'Q', '!',
    // additional: box.local (-> 69), A IN, TTL 10, 192.0.2.10
    0xC0, 0x45, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x04,
    192, 0, 2, 10};

dns::Message Decoded(const Bytes& bytes) {
  dns::Message message;
  EXPECT_EQ(dns::decode_message(bytes.data(), bytes.size(), message), dns::DecodeStatus::kOk);
  return message;
}

TEST(DnsCodec, DecodesACompressedServiceDiscoveryAnswer) {
  const dns::Message message = Decoded(kLxiAnswer);
  EXPECT_EQ(message.id, 0x1234);
  EXPECT_EQ(message.flags, dns::kFlagResponse | dns::kFlagAuthoritative);
  ASSERT_EQ(message.questions.size(), 1u);
  EXPECT_EQ(dns::to_text(message.questions[0].name), "_lxi._tcp.local");
  EXPECT_EQ(message.questions[0].type, dns::kTypePtr);
  ASSERT_EQ(message.answers.size(), 1u);
  EXPECT_EQ(dns::to_text(message.answers[0].target), "Box._lxi._tcp.local");
  EXPECT_EQ(message.answers[0].ttl, 10u);
  ASSERT_EQ(message.additionals.size(), 3u);
  const dns::Record& srv = message.additionals[0];
  EXPECT_EQ(dns::to_text(srv.name), "Box._lxi._tcp.local");
  EXPECT_EQ(srv.port, 80);
  EXPECT_EQ(dns::to_text(srv.target), "box.local");
  const dns::Record& txt = message.additionals[1];
  EXPECT_EQ(txt.strings, (std::vector<std::string>{"txtvers=1", "Model=PLQ!"}));
  std::string model;
  EXPECT_TRUE(dns::txt_value(txt.strings, "model", model));
  EXPECT_EQ(model, "PLQ!");
  EXPECT_FALSE(dns::txt_value(txt.strings, "Serial", model));
  const dns::Record& a = message.additionals[2];
  EXPECT_EQ(dns::to_text(a.name), "box.local");
  EXPECT_EQ(a.ipv4, (std::array<uint8_t, 4>{192, 0, 2, 10}));
}

TEST(DnsCodec, EncodesWithCompressionAndRoundTrips) {
  dns::Message message;
  message.id = 7;
  message.flags = dns::kFlagResponse;
  message.questions.push_back({dns::make_name("_hislip._tcp.local"), dns::kTypePtr,
                               dns::kClassIn | dns::kClassTopBit});
  dns::Record ptr;
  ptr.name = dns::make_name("_hislip._tcp.local");
  ptr.type = dns::kTypePtr;
  ptr.ttl = 10;
  // An instance name may hold dots and blanks inside its label.
  ptr.target = {"Box 1.2 (lab)", "_hislip", "_tcp", "local"};
  message.answers.push_back(ptr);
  dns::Record srv;
  srv.name = ptr.target;
  srv.type = dns::kTypeSrv;
  srv.klass = dns::kClassIn | dns::kClassTopBit;
  srv.port = 4880;
  srv.target = dns::make_name("box.local");
  message.additionals.push_back(srv);
  dns::Record txt;
  txt.name = ptr.target;
  txt.type = dns::kTypeTxt;
  txt.strings = {"SubAddress=hislip3", ""};
  message.additionals.push_back(txt);
  dns::Record other;
  other.name = dns::make_name("BOX.local");
  other.type = dns::kTypeAaaa;
  other.data = Bytes(16, 0xAB);
  message.additionals.push_back(other);

  const Bytes encoded = dns::encode_message(message);
  // "_hislip._tcp.local" is written once; every later copy of it or of its
  // suffixes (and "BOX.local" of "box.local", case folded) is a pointer.
  size_t hislip_labels = 0;
  for (size_t i = 0; i + 7 <= encoded.size(); ++i) {
    if (std::string(encoded.begin() + i, encoded.begin() + i + 7) == "_hislip") ++hislip_labels;
  }
  EXPECT_EQ(hislip_labels, 1u);

  const dns::Message decoded = Decoded(encoded);
  ASSERT_EQ(decoded.questions.size(), 1u);
  EXPECT_EQ(decoded.questions[0].klass, dns::kClassIn | dns::kClassTopBit);
  ASSERT_EQ(decoded.answers.size(), 1u);
  EXPECT_EQ(decoded.answers[0].target, ptr.target);
  ASSERT_EQ(decoded.additionals.size(), 3u);
  EXPECT_EQ(decoded.additionals[0].port, 4880);
  EXPECT_EQ(decoded.additionals[0].klass, srv.klass);
  EXPECT_TRUE(dns::same_name(decoded.additionals[0].target, dns::make_name("BOX.LOCAL")));
  EXPECT_EQ(decoded.additionals[1].strings, txt.strings);
  EXPECT_EQ(dns::to_text(decoded.additionals[2].name), "box.local");
  EXPECT_EQ(decoded.additionals[2].data, other.data);
  EXPECT_EQ(dns::encode_message(decoded), encoded);
}

TEST(DnsCodec, NoShorterPieceOfAMessageDecodes) {
  for (size_t size = 0; size < kLxiAnswer.size(); ++size) {
    dns::Message message;
    EXPECT_EQ(dns::decode_message(kLxiAnswer.data(), size, message),
              dns::DecodeStatus::kMalformed)
        << size << " bytes";
  }
}

// A header announcing one question (or one answer) and the bytes after it.
// (Built in one allocation: GCC 12 at -O3 warns of a bounds overrun, which
// is not there, in a vector's insert after an initializer list.)
Bytes WithHeader(const Bytes& header, const Bytes& rest) {
  Bytes bytes(header.size() + rest.size());
  std::copy(header.begin(), header.end(), bytes.begin());
  std::copy(rest.begin(), rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return bytes;
}
Bytes WithQuestion(const Bytes& rest) {
  return WithHeader({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, rest);
}
Bytes WithAnswer(const Bytes& rest) {
  return WithHeader({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0}, rest);
}

struct Hostile {
  const char* what;
  Bytes message;
};

TEST(DnsCodec, RefusesHostileMessages) {
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  Bytes long_name_question = long_name;
  long_name_question.insert(long_name_question.end(), {0, 1, 0, 1});

  const Hostile cases[] = {
      {"pointer to itself", WithQuestion({0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", WithQuestion({0xC0, 14, 0, 0, 0, 1, 0, 1})},
      {"pointer past the end", WithQuestion({0xC0, 0xFF, 0, 1, 0, 1})},
      // "a" then a pointer back to "a": a loop only the name limit ends.
      {"loop through a label", WithQuestion({1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"label past the end", WithQuestion({5, 'a', 'b', 0, 1})},
      {"retired label type", WithQuestion({0x40, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 bytes", WithQuestion(long_name_question)},
      {"more questions than bytes", {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
      {"more additionals than bytes", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}},
      {"record data past the end", WithAnswer({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4})},
      {"address of five bytes", WithAnswer({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5})},
      {"PTR name running past its data",
       WithAnswer({0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c', 0})},
      {"PTR data longer than its name",
       WithAnswer({0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 3, 0, 'x', 'y'})},
      {"SRV shorter than its fixed part", WithAnswer({0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0})},
      {"TXT string past its data",
       WithAnswer({0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 3, 5, 'a', 'b', 'c', 'd', 'e'})},
      {"pointer into a record's own data",
       WithAnswer({0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 2, 0xC0, 23})},
  };
  for (const Hostile& hostile : cases) {
    dns::Message message;
    EXPECT_EQ(dns::decode_message(hostile.message.data(), hostile.message.size(), message),
              dns::DecodeStatus::kMalformed)
        << hostile.what;
  }
}

TEST(DnsCodec, NamesCompareWithoutCaseAndFitTheWire) {
  EXPECT_TRUE(dns::same_name(dns::make_name("_VXI-11._TCP.Local."), dns::make_name("_vxi-11._tcp.local")));
  EXPECT_FALSE(dns::same_name(dns::make_name("a.local"), dns::make_name("b.local")));
  EXPECT_TRUE(dns::valid_name(dns::make_name("box.local")));
  EXPECT_FALSE(dns::valid_name({std::string(64, 'x')}));
  EXPECT_FALSE(dns::valid_name({""}));
  // An encoder handed a label too long still writes a message that decodes.
  dns::Message message;
  message.questions.push_back({{std::string(300, 'x'), "local"}, dns::kTypeA, dns::kClassIn});
  const Bytes encoded = dns::encode_message(message);
  const dns::Message decoded = Decoded(encoded);
  ASSERT_EQ(decoded.questions.size(), 1u);
  EXPECT_EQ(decoded.questions[0].name[0].size(), dns::kMaxLabelLength);
}

}  // namespace
