#include "visa/find/lan_discovery.h"

#include <cctype>

#include "proto/ascii.h"
#include "proto/hislip.h"
#include "proto/oncrpc.h"
#include "proto/portmap.h"
#include "proto/vxi11.h"
#include "visa/links/resource_name.h"

namespace visa::find {

namespace {

enum ServiceIndex : size_t { kVxi11Service, kHislipService, kScpiRawService, kLxiService };

constexpr const char* kLocalDomain = "local";
// TXT keys (RFC 6763 section 6.4: compared without regard to case).
constexpr const char* kTxtManufacturer = "Manufacturer";
constexpr const char* kTxtModel = "Model";
constexpr const char* kTxtSubAddress = "SubAddress";
constexpr const char* kHislipPrefix = "hislip";
constexpr size_t kMaxSubAddressLength = 64;
constexpr const char* kDefaultSubAddress = "hislip0";
constexpr const char* kInstrClass = "INSTR";
constexpr const char* kSocketClass = "SOCKET";
constexpr size_t kServiceTypeCount = 4;
// Follow-up questions in one query, so that it stays one datagram.
constexpr size_t kMaxFollowUps = 32;

// Names as map keys: labels with their lengths, case folded.
std::string key_of(const dns::Name& name) {
  std::string key;
  for (const std::string& label : name) {
    key.push_back(static_cast<char>(label.size()));
    for (char c : label) key.push_back(ascii::upper(c));
  }
  return key;
}

dns::Name service_name(size_t service) {
  dns::Name name = dns::make_name(kLxiServiceTypes[service]);
  name.push_back(kLocalDomain);
  return name;
}

// The service type an instance name belongs to (its labels after the
// first), or kServiceTypeCount.
size_t service_of_instance(const dns::Name& instance) {
  if (instance.size() < 2) return kServiceTypeCount;
  const dns::Name type(instance.begin() + 1, instance.end());
  for (size_t service = 0; service < kServiceTypeCount; ++service) {
    if (dns::same_name(type, service_name(service))) return service;
  }
  return kServiceTypeCount;
}

bool valid_sub_address(const std::string& text) {
  if (text.size() <= std::char_traits<char>::length(kHislipPrefix) ||
      text.size() > kMaxSubAddressLength ||
      !ascii::equals_nocase(text.substr(0, std::char_traits<char>::length(kHislipPrefix)),
                            kHislipPrefix)) {
    return false;
  }
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

void set_common(FoundResource& resource, const net::Ipv4& host, const char* resource_class) {
  resource.set(kAttrInterfaceType, AttributeValue::Number(kInterfaceTcpip));
  resource.set(kAttrInterfaceNumber, AttributeValue::Number(0));
  resource.set(kAttrResourceClass, AttributeValue::Text(resource_class));
  resource.set(kAttrTcpipAddress, AttributeValue::Text(net::ipv4_text(host)));
}

void set_identity(FoundResource& resource, const std::vector<std::string>& txt) {
  std::string value;
  if (dns::txt_value(txt, kTxtManufacturer, value) && !value.empty()) {
    resource.set(kAttrManufacturerName, AttributeValue::Text(value));
  }
  if (dns::txt_value(txt, kTxtModel, value) && !value.empty()) {
    resource.set(kAttrModelName, AttributeValue::Text(value));
  }
}

}  // namespace

const char* const kLxiServiceTypes[] = {"_vxi-11._tcp", "_hislip._tcp", "_scpi-raw._tcp",
                                        "_lxi._tcp"};
static_assert(sizeof(kLxiServiceTypes) / sizeof(kLxiServiceTypes[0]) == kServiceTypeCount,
              "one entry per ServiceIndex");

std::vector<uint8_t> vxi11_broadcast_call(uint32_t xid) {
  return oncrpc::encode_call(
      xid, portmap::kProgram, portmap::kVersion, portmap::kProcGetPort,
      portmap::encode_getport(vxi11::kCoreProgram, vxi11::kVersion, portmap::kProtocolTcp));
}

bool vxi11_broadcast_port(const uint8_t* data, size_t size, uint32_t xid, uint16_t& port) {
  oncrpc::Reply reply;
  if (oncrpc::decode_reply(data, size, reply) != oncrpc::DecodeStatus::kOk || reply.xid != xid ||
      reply.kind != oncrpc::ReplyKind::kSuccess) {
    return false;
  }
  return portmap::decode_getport(reply.results, reply.results_size, port) ==
             oncrpc::DecodeStatus::kOk &&
         port != 0;
}

FoundResource vxi11_resource(const net::Ipv4& host) {
  FoundResource resource;
  resource.name = "TCPIP0::" + net::ipv4_text(host) + "::" + kDefaultDeviceName + "::INSTR";
  set_common(resource, host, kInstrClass);
  resource.set(kAttrTcpipDeviceName, AttributeValue::Text(kDefaultDeviceName));
  resource.set(kAttrTcpipIsHislip, AttributeValue::Number(0));
  return resource;
}

std::vector<uint8_t> MdnsBrowse::query() const {
  dns::Message message;
  for (size_t service = 0; service < kServiceTypeCount; ++service) {
    message.questions.push_back({service_name(service), dns::kTypePtr, dns::kClassIn});
  }
  size_t follow_ups = 0;
  for (const auto& entry : instances_) {
    const Instance& instance = entry.second.second;
    if (!instance.has_srv && follow_ups < kMaxFollowUps) {
      message.questions.push_back({entry.second.first, dns::kTypeSrv, dns::kClassIn});
      ++follow_ups;
    }
    if (!instance.has_txt && follow_ups < kMaxFollowUps) {
      message.questions.push_back({entry.second.first, dns::kTypeTxt, dns::kClassIn});
      ++follow_ups;
    }
    if (instance.has_srv && address_of(instance.target) == nullptr && follow_ups < kMaxFollowUps) {
      message.questions.push_back({instance.target, dns::kTypeA, dns::kClassIn});
      ++follow_ups;
    }
  }
  return dns::encode_message(message);
}

void MdnsBrowse::take(const uint8_t* data, size_t size) {
  dns::Message message;
  if (dns::decode_message(data, size, message) != dns::DecodeStatus::kOk ||
      (message.flags & dns::kFlagResponse) == 0 || (message.flags & dns::kOpcodeMask) != 0) {
    return;
  }
  for (const dns::Record& record : message.answers) take_record(record);
  for (const dns::Record& record : message.additionals) take_record(record);
}

void MdnsBrowse::take_record(const dns::Record& record) {
  if ((record.klass & dns::kClassMask) != dns::kClassIn) return;
  if (record.type == dns::kTypeA) {
    const std::string key = key_of(record.name);
    if (hosts_.count(key) == 0 && hosts_.size() >= kMaxHosts) return;
    hosts_[key] = {record.name, record.ipv4};
    return;
  }
  // A PTR names an instance; SRV and TXT describe one.
  const dns::Name& instance_name = record.type == dns::kTypePtr ? record.target : record.name;
  if (record.type != dns::kTypePtr && record.type != dns::kTypeSrv &&
      record.type != dns::kTypeTxt) {
    return;
  }
  const size_t service = service_of_instance(instance_name);
  if (service == kServiceTypeCount) return;
  if (record.type == dns::kTypePtr &&
      (record.name.size() + 1 != instance_name.size() ||
       !dns::same_name(record.name, service_name(service)))) {
    return;
  }
  const std::string key = key_of(instance_name);
  auto found = instances_.find(key);
  if (found == instances_.end()) {
    if (instances_.size() >= kMaxInstances) return;
    Instance fresh;
    fresh.service = service;
    found = instances_.emplace(key, std::make_pair(instance_name, fresh)).first;
  }
  Instance& instance = found->second.second;
  if (record.type == dns::kTypeSrv) {
    instance.has_srv = true;
    instance.port = record.port;
    instance.target = record.target;
  } else if (record.type == dns::kTypeTxt) {
    instance.has_txt = true;
    instance.txt = record.strings;
  }
}

const net::Ipv4* MdnsBrowse::address_of(const dns::Name& host) const {
  const auto found = hosts_.find(key_of(host));
  return found == hosts_.end() ? nullptr : &found->second.second;
}

std::vector<FoundResource> MdnsBrowse::resources() const {
  std::vector<FoundResource> found;
  // The identity an _lxi._tcp record gives an address, for its resources.
  std::map<net::Ipv4, std::vector<std::string>> lxi_identity;
  for (const auto& entry : instances_) {
    const Instance& instance = entry.second.second;
    if (!instance.has_srv) continue;
    const net::Ipv4* host = address_of(instance.target);
    if (host == nullptr) continue;
    const std::string address = net::ipv4_text(*host);
    FoundResource resource;
    switch (instance.service) {
      case kLxiService:
        if (instance.has_txt) lxi_identity[*host] = instance.txt;
        continue;
      case kVxi11Service:
        resource = vxi11_resource(*host);
        break;
      case kHislipService: {
        std::string sub_address = kDefaultSubAddress;
        std::string announced;
        if (dns::txt_value(instance.txt, kTxtSubAddress, announced) &&
            valid_sub_address(announced)) {
          sub_address = announced;
        }
        resource.name = "TCPIP0::" + address + "::" + sub_address;
        if (instance.port != hislip::kPort) resource.name += "," + std::to_string(instance.port);
        resource.name += "::INSTR";
        set_common(resource, *host, kInstrClass);
        resource.set(kAttrTcpipDeviceName, AttributeValue::Text(sub_address));
        resource.set(kAttrTcpipPort, AttributeValue::Number(instance.port));
        resource.set(kAttrTcpipIsHislip, AttributeValue::Number(1));
        break;
      }
      case kScpiRawService:
        resource.name = "TCPIP0::" + address + "::" + std::to_string(instance.port) + "::SOCKET";
        set_common(resource, *host, kSocketClass);
        resource.set(kAttrTcpipPort, AttributeValue::Number(instance.port));
        break;
      default:
        continue;
    }
    resource.set(kAttrTcpipHostname, AttributeValue::Text(dns::to_text(instance.target)));
    set_identity(resource, instance.txt);
    found.push_back(std::move(resource));
  }
  for (FoundResource& resource : found) {
    const AttributeValue* address = resource.attribute(kAttrTcpipAddress);
    for (const auto& identity : lxi_identity) {
      if (address != nullptr && address->text == net::ipv4_text(identity.first) &&
          resource.attribute(kAttrManufacturerName) == nullptr) {
        set_identity(resource, identity.second);
      }
    }
  }
  return found;
}

}  // namespace visa::find
