// The simulator's mDNS responder, datagram in and datagram out: what a
// one-shot query gets (RFC 6762 section 6.7), what a full querier gets,
// which questions are its own, and that it stays silent otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/dns.h"
#include "sim/mdns_responder.h"

namespace {

using sim::MdnsReply;
using sim::MdnsResponder;

constexpr uint16_t kEphemeralPort = 40000;

MdnsResponder Responder() {
  sim::MdnsConfig config;
  config.identity = "Kelvane,PLQ-40,100042,2.1";
  config.address = {192, 0, 2, 10};
  config.services = {{"_vxi-11._tcp", 111, {}}, {"_hislip._tcp", 4880, {"SubAddress=hislip0"}}};
  return MdnsResponder(config);
}

std::vector<uint8_t> Query(std::vector<dns::Question> questions, uint16_t id = 0x4242) {
  dns::Message message;
  message.id = id;
  message.questions = std::move(questions);
  return dns::encode_message(message);
}

dns::Message Decoded(const MdnsReply& reply) {
  dns::Message message;
  EXPECT_EQ(dns::decode_message(reply.bytes.data(), reply.bytes.size(), message),
            dns::DecodeStatus::kOk);
  return message;
}

const dns::Record* Find(const std::vector<dns::Record>& records, uint16_t type) {
  for (const dns::Record& record : records) {
    if (record.type == type) return &record;
  }
  return nullptr;
}

TEST(MdnsResponder, AnswersAOneShotQueryByUnicastWithEverythingToReachTheService) {
  const MdnsResponder responder = Responder();
  const std::vector<uint8_t> query =
      Query({{dns::make_name("_HISLIP._tcp.local"), dns::kTypePtr, dns::kClassIn}});
  const auto reply = responder.answer(query.data(), query.size(), kEphemeralPort);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
  const dns::Message message = Decoded(*reply);
  EXPECT_EQ(message.id, 0x4242);
  EXPECT_EQ(message.flags & dns::kFlagResponse, dns::kFlagResponse);
  ASSERT_EQ(message.questions.size(), 1u) << "a legacy answer repeats the question";
  ASSERT_EQ(message.answers.size(), 1u);
  const dns::Record& ptr = message.answers[0];
  EXPECT_EQ(ptr.type, dns::kTypePtr);
  // Compressed against the question, which spelt the type in capitals.
  EXPECT_TRUE(dns::same_name(ptr.target, {"PLQ-40 100042 at 192-0-2-10", "_hislip", "_tcp", "local"}))
      << dns::to_text(ptr.target);
  const dns::Record* srv = Find(message.additionals, dns::kTypeSrv);
  const dns::Record* txt = Find(message.additionals, dns::kTypeTxt);
  const dns::Record* a = Find(message.additionals, dns::kTypeA);
  ASSERT_TRUE(srv && txt && a);
  EXPECT_EQ(srv->port, 4880);
  EXPECT_EQ(dns::to_text(srv->target), "morvelt-sim-192-0-2-10.local");
  EXPECT_EQ(a->ipv4, (std::array<uint8_t, 4>{192, 0, 2, 10}));
  EXPECT_EQ(txt->strings,
            (std::vector<std::string>{"txtvers=1", "Manufacturer=Kelvane", "Model=PLQ-40",
                                      "SerialNumber=100042", "FirmwareVersion=2.1",
                                      "SubAddress=hislip0"}));
  for (const dns::Record* record : {&ptr, srv, txt, a}) {
    EXPECT_LE(record->ttl, 10u) << "legacy unicast answers live at most 10 s";
    EXPECT_EQ(record->klass, dns::kClassIn) << "no cache-flush bit to a legacy querier";
  }
}

TEST(MdnsResponder, AnswersAFullQuerierByMulticastUnlessItAsksForUnicast) {
  const MdnsResponder responder = Responder();
  const std::vector<uint8_t> query =
      Query({{dns::make_name("_vxi-11._tcp.local"), dns::kTypePtr, dns::kClassIn}}, 0);
  auto reply = responder.answer(query.data(), query.size(), dns::kMdnsPort);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->unicast);
  const dns::Message message = Decoded(*reply);
  EXPECT_TRUE(message.questions.empty());
  const dns::Record* srv = Find(message.additionals, dns::kTypeSrv);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->port, 111);
  EXPECT_EQ(srv->klass, dns::kClassIn | dns::kClassTopBit);
  EXPECT_GT(srv->ttl, 10u);

  const std::vector<uint8_t> unicast_query = Query(
      {{dns::make_name("_vxi-11._tcp.local"), dns::kTypePtr, dns::kClassIn | dns::kClassTopBit}}, 0);
  reply = responder.answer(unicast_query.data(), unicast_query.size(), dns::kMdnsPort);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->unicast);
}

TEST(MdnsResponder, AnswersFollowUpQuestionsForItsOwnNames) {
  const MdnsResponder responder = Responder();
  dns::Name instance = dns::make_name("_hislip._tcp.local");
  instance.insert(instance.begin(), responder.instance_label());
  const std::vector<uint8_t> query =
      Query({{instance, dns::kTypeSrv, dns::kClassIn},
             {dns::make_name(responder.host_label() + ".local"), dns::kTypeA, dns::kClassIn}});
  const auto reply = responder.answer(query.data(), query.size(), kEphemeralPort);
  ASSERT_TRUE(reply);
  const dns::Message message = Decoded(*reply);
  ASSERT_NE(Find(message.answers, dns::kTypeSrv), nullptr);
  ASSERT_NE(Find(message.answers, dns::kTypeA), nullptr);
  EXPECT_EQ(Find(message.answers, dns::kTypeTxt), nullptr);
}

TEST(MdnsResponder, StaysSilentOnAnythingElse) {
  const MdnsResponder responder = Responder();
  dns::Message answer;
  answer.flags = dns::kFlagResponse;
  answer.questions.push_back({dns::make_name("_hislip._tcp.local"), dns::kTypePtr, dns::kClassIn});
  const std::vector<std::vector<uint8_t>> silent = {
      Query({{dns::make_name("_printer._tcp.local"), dns::kTypePtr, dns::kClassIn}}),
      Query({{dns::make_name("_scpi-raw._tcp.local"), dns::kTypePtr, dns::kClassIn}}),
      Query({{dns::make_name("_hislip._tcp.local"), dns::kTypeA, dns::kClassIn}}),
      Query({{dns::make_name("other.local"), dns::kTypeA, dns::kClassIn}}),
      dns::encode_message(answer),
      {0x00, 0x01, 0x02},
  };
  for (const std::vector<uint8_t>& datagram : silent) {
    EXPECT_FALSE(responder.answer(datagram.data(), datagram.size(), kEphemeralPort));
  }
}

}  // namespace
