#include "sim/mdns_responder.h"

#include <algorithm>
#include <utility>

#include "proto/dns.h"

namespace sim {

namespace {

constexpr const char* kLocalDomain = "local";
// RFC 6762 section 10: host records live 120 s, the others 75 minutes;
// section 6.7: a legacy unicast answer says at most 10 s.
constexpr uint32_t kHostTtl = 120;
constexpr uint32_t kServiceTtl = 4500;
constexpr uint32_t kLegacyUnicastTtl = 10;
constexpr const char* kTxtVersion = "txtvers=1";
constexpr const char* kIdentityKeys[] = {"Manufacturer", "Model", "SerialNumber",
                                         "FirmwareVersion"};
constexpr size_t kIdentityFields = sizeof(kIdentityKeys) / sizeof(kIdentityKeys[0]);
constexpr const char* kHostPrefix = "morvelt-sim-";

std::vector<std::string> split_identity(const std::string& identity) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() + 1 < kIdentityFields) {
    const size_t comma = identity.find(',', start);
    if (comma == std::string::npos) break;
    fields.push_back(identity.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(identity.substr(start));
  return fields;
}

dns::Name in_local(std::vector<std::string> labels) {
  labels.push_back(kLocalDomain);
  return labels;
}

}  // namespace

MdnsResponder::MdnsResponder(MdnsConfig config) : config_(std::move(config)) {
  const std::vector<std::string> fields = split_identity(config_.identity);
  std::string dashed_address;
  for (size_t i = 0; i < config_.address.size(); ++i) {
    dashed_address += (i > 0 ? "-" : "") + std::to_string(config_.address[i]);
  }
  // Unique on the LAN even for two boxes of one family.
  const std::string model = fields.size() > 1 ? fields[1] : fields[0];
  const std::string serial = fields.size() > 2 ? fields[2] : "";
  instance_label_ = model + " " + serial + " at " + dashed_address;
  host_label_ = kHostPrefix + dashed_address;
  identity_txt_.push_back(kTxtVersion);
  for (size_t i = 0; i < fields.size() && i < kIdentityFields; ++i) {
    identity_txt_.push_back(std::string(kIdentityKeys[i]) + "=" + fields[i]);
  }
}

std::optional<MdnsReply> MdnsResponder::answer(const uint8_t* data, size_t size,
                                               uint16_t source_port) const {
  dns::Message query;
  if (dns::decode_message(data, size, query) != dns::DecodeStatus::kOk ||
      (query.flags & dns::kFlagResponse) != 0 || (query.flags & dns::kOpcodeMask) != 0) {
    return std::nullopt;
  }
  const bool legacy = source_port != dns::kMdnsPort;
  const dns::Name host = in_local({host_label_});

  dns::Message reply;
  reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  bool unicast = legacy;
  // Records for one name, once each: answers first, the rest additional.
  const auto record = [&](const dns::Name& name, uint16_t type, uint32_t ttl) {
    dns::Record r;
    r.name = name;
    r.type = type;
    r.ttl = legacy ? std::min(ttl, kLegacyUnicastTtl) : ttl;
    // Unique records carry the cache-flush bit, but never to a legacy
    // querier (section 10.2).
    r.klass = dns::kClassIn;
    if (!legacy && type != dns::kTypePtr) r.klass |= dns::kClassTopBit;
    return r;
  };
  const auto address_record = [&] {
    dns::Record a = record(host, dns::kTypeA, kHostTtl);
    a.ipv4 = config_.address;
    return a;
  };
  const auto instance_name = [&](const MdnsService& service) {
    dns::Name name = dns::make_name(service.type);
    name.push_back(kLocalDomain);
    name.insert(name.begin(), instance_label_);
    return name;
  };
  const auto srv_record = [&](const MdnsService& service) {
    dns::Record srv = record(instance_name(service), dns::kTypeSrv, kHostTtl);
    srv.port = service.port;
    srv.target = host;
    return srv;
  };
  const auto txt_record = [&](const MdnsService& service) {
    dns::Record txt = record(instance_name(service), dns::kTypeTxt, kServiceTtl);
    txt.strings = identity_txt_;
    txt.strings.insert(txt.strings.end(), service.extra_txt.begin(), service.extra_txt.end());
    return txt;
  };
  const auto wants = [](const dns::Question& question, uint16_t type) {
    return question.type == type || question.type == dns::kTypeAny;
  };

  bool address_added = false;
  for (const dns::Question& question : query.questions) {
    if ((question.klass & dns::kClassMask) != dns::kClassIn) continue;
    bool answered = false;
    for (const MdnsService& service : config_.services) {
      dns::Name type = dns::make_name(service.type);
      type.push_back(kLocalDomain);
      if (dns::same_name(question.name, type) && wants(question, dns::kTypePtr)) {
        dns::Record ptr = record(type, dns::kTypePtr, kServiceTtl);
        ptr.target = instance_name(service);
        reply.answers.push_back(ptr);
        reply.additionals.push_back(srv_record(service));
        reply.additionals.push_back(txt_record(service));
        answered = true;
      } else if (dns::same_name(question.name, instance_name(service))) {
        if (wants(question, dns::kTypeSrv)) reply.answers.push_back(srv_record(service));
        if (wants(question, dns::kTypeTxt)) reply.answers.push_back(txt_record(service));
        answered = wants(question, dns::kTypeSrv) || wants(question, dns::kTypeTxt);
      }
    }
    if (dns::same_name(question.name, host) && wants(question, dns::kTypeA)) {
      reply.answers.push_back(address_record());
      address_added = true;
      answered = true;
    }
    if (answered && !legacy && (question.klass & dns::kClassTopBit) != 0) unicast = true;
  }
  if (reply.answers.empty()) return std::nullopt;
  if (!address_added) reply.additionals.push_back(address_record());
  if (legacy) {
    reply.id = query.id;
    reply.questions = query.questions;
  }
  return MdnsReply{unicast, dns::encode_message(reply)};
}

std::optional<DatagramAnswer> MdnsResponder::answer_datagram(const uint8_t* data, size_t size,
                                                             uint16_t source_port) const {
  std::optional<MdnsReply> reply = answer(data, size, source_port);
  if (!reply) return std::nullopt;
  return DatagramAnswer{reply->unicast ? DatagramAnswer::To::kSender : DatagramAnswer::To::kGroup,
                        std::move(reply->bytes)};
}

}  // namespace sim
