// libFuzzer target: one UDP payload as a hostile host on the LAN could send
// it to an mDNS search, taken apart by dns::decode_message. Oracle: a
// message that decodes has only names that fit the wire, and encodes into
// bytes that decode to the same message again (names compared without
// case, as compression folds it), which in turn encode to the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "proto/dns.h"

namespace {

bool SameRecords(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const dns::Record& x = a[i];
    const dns::Record& y = b[i];
    if (!dns::same_name(x.name, y.name) || x.type != y.type || x.klass != y.klass ||
        x.ttl != y.ttl || !dns::same_name(x.target, y.target) || x.priority != y.priority ||
        x.weight != y.weight || x.port != y.port || x.ipv4 != y.ipv4 ||
        x.strings != y.strings || x.data != y.data) {
      return false;
    }
  }
  return true;
}

void RequireValidNames(const std::vector<dns::Record>& records) {
  for (const dns::Record& record : records) {
    fuzz::Require(dns::valid_name(record.name) || record.name.empty(),
                  "decode: a record's name fits the wire");
    fuzz::Require(dns::valid_name(record.target) || record.target.empty(),
                  "decode: a PTR or SRV target fits the wire");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dns::Message message;
  if (dns::decode_message(data, size, message) != dns::DecodeStatus::kOk) return 0;
  for (const dns::Question& question : message.questions) {
    fuzz::Require(dns::valid_name(question.name) || question.name.empty(),
                  "decode: a question's name fits the wire");
  }
  RequireValidNames(message.answers);
  RequireValidNames(message.authorities);
  RequireValidNames(message.additionals);

  const std::vector<uint8_t> encoded = dns::encode_message(message);
  dns::Message again;
  fuzz::Require(dns::decode_message(encoded.data(), encoded.size(), again) == dns::DecodeStatus::kOk,
                "encode: a decoded message encodes into bytes that decode");
  fuzz::Require(again.id == message.id && again.flags == message.flags,
                "round trip: the header stays");
  fuzz::Require(again.questions.size() == message.questions.size(),
                "round trip: the questions stay");
  for (size_t i = 0; i < message.questions.size(); ++i) {
    fuzz::Require(dns::same_name(again.questions[i].name, message.questions[i].name) &&
                      again.questions[i].type == message.questions[i].type &&
                      again.questions[i].klass == message.questions[i].klass,
                  "round trip: each question stays");
  }
  fuzz::Require(SameRecords(again.answers, message.answers) &&
                    SameRecords(again.authorities, message.authorities) &&
                    SameRecords(again.additionals, message.additionals),
                "round trip: every record stays");
  fuzz::Require(dns::encode_message(again) == encoded, "round trip: the bytes stay");
  return 0;
}
