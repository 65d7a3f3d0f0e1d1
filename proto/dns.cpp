#include "proto/dns.h"

#include <algorithm>
#include <map>

#include "proto/ascii.h"

namespace dns {

namespace {

// A label length byte with both top bits set starts a compression pointer;
// the other 14 bits of it and the next byte are the offset it points to.
constexpr uint8_t kPointerBits = 0xC0;
constexpr uint16_t kPointerOffsetMask = 0x3FFF;
constexpr size_t kPointerSize = 2;
// 0x40 and 0x80 in the top bits are label types RFC 6891 retired.
constexpr uint8_t kLabelTypeMask = 0xC0;
// Fixed part of a question (type, class) and of a record (type, class,
// TTL, data length).
constexpr size_t kQuestionFixedSize = 4;
constexpr size_t kRecordFixedSize = 10;
constexpr size_t kIpv4Size = 4;
constexpr size_t kSrvFixedSize = 6;
constexpr size_t kMaxCharacterString = 255;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t position() const { return position_; }
  size_t remaining() const { return size_ - position_; }

  bool u8(uint8_t& value) {
    if (remaining() < 1) return false;
    value = data_[position_++];
    return true;
  }
  bool u16(uint16_t& value) {
    if (remaining() < 2) return false;
    value = static_cast<uint16_t>(data_[position_] << 8 | data_[position_ + 1]);
    position_ += 2;
    return true;
  }
  bool u32(uint32_t& value) {
    uint16_t high = 0;
    uint16_t low = 0;
    if (!u16(high) || !u16(low)) return false;
    value = static_cast<uint32_t>(high) << 16 | low;
    return true;
  }
  bool bytes(size_t count, const uint8_t*& start) {
    if (remaining() < count) return false;
    start = data_ + position_;
    position_ += count;
    return true;
  }

  // A name at the current position, which ends up after its last label or
  // its first pointer; the labels read in place must lie before `limit`.
  bool name(Name& out, size_t limit) {
    out.clear();
    size_t at = position_;
    // Where the reader continues: after the first pointer, if any.
    size_t resume = 0;
    bool jumped = false;
    size_t wire_length = 1;  // the root's zero byte
    for (;;) {
      if (at >= (jumped ? size_ : limit)) return false;
      const uint8_t length = data_[at];
      if ((length & kLabelTypeMask) == kPointerBits) {
        if (at + kPointerSize > (jumped ? size_ : limit)) return false;
        const size_t target =
            static_cast<size_t>((length << 8 | data_[at + 1]) & kPointerOffsetMask);
        // Only backwards, strictly before this pointer: a run of pointers
        // cannot loop, and a loop through labels is ended by the 255-byte
        // limit on the name.
        if (target >= at) return false;
        if (!jumped) resume = at + kPointerSize;
        jumped = true;
        at = target;
        continue;
      }
      if ((length & kLabelTypeMask) != 0) return false;
      if (length == 0) {
        position_ = jumped ? resume : at + 1;
        return true;
      }
      wire_length += 1u + length;
      if (wire_length > kMaxNameLength) return false;
      if (at + 1 + length > (jumped ? size_ : limit)) return false;
      out.emplace_back(reinterpret_cast<const char*>(data_ + at + 1), length);
      at += 1u + length;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

bool decode_record_data(Reader& in, Record& record, size_t data_end) {
  const size_t data_start = in.position();
  const size_t length = data_end - data_start;
  switch (record.type) {
    case kTypeA: {
      const uint8_t* start = nullptr;
      if (length != kIpv4Size || !in.bytes(kIpv4Size, start)) return false;
      std::copy(start, start + kIpv4Size, record.ipv4.begin());
      return true;
    }
    case kTypePtr:
      return in.name(record.target, data_end) && in.position() == data_end;
    case kTypeSrv:
      return length >= kSrvFixedSize && in.u16(record.priority) && in.u16(record.weight) &&
             in.u16(record.port) && in.name(record.target, data_end) &&
             in.position() == data_end;
    case kTypeTxt:
      while (in.position() < data_end) {
        uint8_t size = 0;
        const uint8_t* start = nullptr;
        if (!in.u8(size) || in.position() + size > data_end || !in.bytes(size, start)) {
          return false;
        }
        record.strings.emplace_back(reinterpret_cast<const char*>(start), size);
      }
      return true;
    default: {
      const uint8_t* start = nullptr;
      if (!in.bytes(length, start)) return false;
      record.data.assign(start, start + length);
      return true;
    }
  }
}

bool decode_records(Reader& in, uint16_t count, std::vector<Record>& out, size_t size) {
  for (uint16_t i = 0; i < count; ++i) {
    // Cheap check first, so a huge count in a short message fails at once.
    if (in.remaining() < 1 + kRecordFixedSize) return false;
    Record record;
    uint16_t data_length = 0;
    if (!in.name(record.name, size) || !in.u16(record.type) || !in.u16(record.klass) ||
        !in.u32(record.ttl) || !in.u16(data_length) || in.remaining() < data_length) {
      return false;
    }
    if (!decode_record_data(in, record, in.position() + data_length)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

class Writer {
 public:
  std::vector<uint8_t>& bytes() { return bytes_; }

  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
  }
  void u32(uint32_t value) {
    u16(static_cast<uint16_t>(value >> 16));
    u16(static_cast<uint16_t>(value));
  }
  void put_u16_at(size_t at, uint16_t value) {
    bytes_[at] = static_cast<uint8_t>(value >> 8);
    bytes_[at + 1] = static_cast<uint8_t>(value);
  }

  // Writes the name, pointing at an earlier copy of its longest suffix
  // written so far.
  void name(const Name& name) {
    const Name fitted = fit(name);
    for (size_t first = 0; first < fitted.size(); ++first) {
      const std::string key = suffix_key(fitted, first);
      const auto known = offsets_.find(key);
      if (known != offsets_.end()) {
        u16(static_cast<uint16_t>(kPointerBits << 8 | known->second));
        return;
      }
      if (bytes_.size() <= kPointerOffsetMask) {
        offsets_.emplace(key, static_cast<uint16_t>(bytes_.size()));
      }
      const std::string& label = fitted[first];
      u8(static_cast<uint8_t>(label.size()));
      bytes_.insert(bytes_.end(), label.begin(), label.end());
    }
    u8(0);
  }

 private:
  // Labels cut to 63 bytes (empty ones dropped), and as many as fit 255.
  static Name fit(const Name& name) {
    Name fitted;
    size_t wire_length = 1;
    for (const std::string& label : name) {
      if (label.empty()) continue;
      const std::string cut = label.substr(0, kMaxLabelLength);
      if (wire_length + 1 + cut.size() > kMaxNameLength) break;
      wire_length += 1 + cut.size();
      fitted.push_back(cut);
    }
    return fitted;
  }

  // The labels from `first` on, case folded, each with its length, so that
  // no two different suffixes share a key.
  static std::string suffix_key(const Name& name, size_t first) {
    std::string key;
    for (size_t i = first; i < name.size(); ++i) {
      key.push_back(static_cast<char>(name[i].size()));
      for (char c : name[i]) key.push_back(ascii::upper(c));
    }
    return key;
  }

  std::vector<uint8_t> bytes_;
  std::map<std::string, uint16_t> offsets_;
};

void encode_record(Writer& out, const Record& record) {
  out.name(record.name);
  out.u16(record.type);
  out.u16(record.klass);
  out.u32(record.ttl);
  const size_t length_at = out.bytes().size();
  out.u16(0);
  const size_t data_start = out.bytes().size();
  switch (record.type) {
    case kTypeA:
      for (uint8_t byte : record.ipv4) out.u8(byte);
      break;
    case kTypePtr:
      out.name(record.target);
      break;
    case kTypeSrv:
      out.u16(record.priority);
      out.u16(record.weight);
      out.u16(record.port);
      out.name(record.target);
      break;
    case kTypeTxt:
      for (const std::string& text : record.strings) {
        const size_t size = std::min(text.size(), kMaxCharacterString);
        out.u8(static_cast<uint8_t>(size));
        out.bytes().insert(out.bytes().end(), text.begin(), text.begin() + size);
      }
      break;
    default:
      out.bytes().insert(out.bytes().end(), record.data.begin(), record.data.end());
      break;
  }
  out.put_u16_at(length_at, static_cast<uint16_t>(out.bytes().size() - data_start));
}

}  // namespace

Name make_name(std::string_view dotted) {
  Name name;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    if (dot > start) name.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return name;
}

std::string to_text(const Name& name) {
  std::string text;
  for (const std::string& label : name) {
    if (!text.empty()) text += '.';
    text += label;
  }
  return text;
}

bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ascii::equals_nocase(a[i], b[i])) return false;
  }
  return true;
}

bool valid_name(const Name& name) {
  size_t wire_length = 1;
  for (const std::string& label : name) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    wire_length += 1 + label.size();
  }
  return wire_length <= kMaxNameLength;
}

DecodeStatus decode_message(const uint8_t* data, size_t size, Message& out) {
  out = Message{};
  Reader in(data, size);
  uint16_t counts[4] = {};
  if (!in.u16(out.id) || !in.u16(out.flags)) return DecodeStatus::kMalformed;
  for (uint16_t& count : counts) {
    if (!in.u16(count)) return DecodeStatus::kMalformed;
  }
  for (uint16_t i = 0; i < counts[0]; ++i) {
    if (in.remaining() < 1 + kQuestionFixedSize) return DecodeStatus::kMalformed;
    Question question;
    if (!in.name(question.name, size) || !in.u16(question.type) || !in.u16(question.klass)) {
      return DecodeStatus::kMalformed;
    }
    out.questions.push_back(std::move(question));
  }
  if (!decode_records(in, counts[1], out.answers, size) ||
      !decode_records(in, counts[2], out.authorities, size) ||
      !decode_records(in, counts[3], out.additionals, size)) {
    return DecodeStatus::kMalformed;
  }
  return DecodeStatus::kOk;
}

std::vector<uint8_t> encode_message(const Message& message) {
  Writer out;
  out.u16(message.id);
  out.u16(message.flags);
  out.u16(static_cast<uint16_t>(message.questions.size()));
  out.u16(static_cast<uint16_t>(message.answers.size()));
  out.u16(static_cast<uint16_t>(message.authorities.size()));
  out.u16(static_cast<uint16_t>(message.additionals.size()));
  for (const Question& question : message.questions) {
    out.name(question.name);
    out.u16(question.type);
    out.u16(question.klass);
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& record : *section) encode_record(out, record);
  }
  return std::move(out.bytes());
}

bool txt_value(const std::vector<std::string>& strings, std::string_view key, std::string& value) {
  for (const std::string& text : strings) {
    const size_t equals = text.find('=');
    const std::string_view name = std::string_view(text).substr(0, equals);
    if (name.empty() || !ascii::equals_nocase(name, key)) continue;
    value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    return true;
  }
  return false;
}

}  // namespace dns
