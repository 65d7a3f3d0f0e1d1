// The VISA message rules (visa/io) over a scripted link: the device's
// messages are pieces of bytes with or without END, delivered as a link
// would, and every send is recorded.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "visa/io/file_transfer.h"
#include "visa/io/formatted_buffers.h"
#include "visa/io/message_io.h"

namespace {

using visa::Deadline;
using visa::IoSettings;
using visa::io::FormattedBuffers;
using visa::io::MessageIo;

struct Piece {
  std::string bytes;
  bool end = false;
};

struct Sent {
  std::string bytes;
  bool end = false;
  bool operator==(const Sent& other) const { return bytes == other.bytes && end == other.end; }
};

std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << '"' << sent.bytes << '"' << (sent.end ? "+END" : "");
}

// Hands out the scripted pieces as a device would: each receive gives what
// fits of the current piece. Past the script it times out.
class ScriptedLink : public visa::Link {
 public:
  explicit ScriptedLink(bool marks_end = true) : marks_end_(marks_end) {}

  std::deque<Piece> pieces;
  std::vector<Sent> sent;
  int receives = 0;
  // Delivers at most this many bytes per receive (0: no limit).
  size_t trickle = 0;

  visa::LinkFraming framing() const override { return {marks_end_, {}}; }
  ViStatus clear(const IoSettings&) override { return VI_SUCCESS; }
  ViStatus read_status_byte(const IoSettings&, uint8_t&) override { return VI_ERROR_NSUP_OPER; }
  ViStatus close() override { return VI_SUCCESS; }

  ViStatus send(const uint8_t* data, size_t count, bool end, const IoSettings&, const Deadline&,
                size_t& done) override {
    sent.push_back({std::string(reinterpret_cast<const char*>(data), count), end});
    done = count;
    return VI_SUCCESS;
  }

  ViStatus receive(uint8_t* buffer, size_t capacity, const IoSettings&, const Deadline&,
                   size_t& received, bool& end) override {
    ++receives;
    received = 0;
    end = false;
    if (pieces.empty()) return VI_ERROR_TMO;
    Piece& piece = pieces.front();
    size_t take = std::min(capacity, piece.bytes.size());
    if (trickle != 0) take = std::min(take, trickle);
    std::copy(piece.bytes.begin(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(take),
              buffer);
    received = take;
    piece.bytes.erase(0, take);
    if (piece.bytes.empty()) {
      end = piece.end;
      pieces.pop_front();
    }
    return VI_SUCCESS;
  }

 private:
  bool marks_end_;
};

struct ReadResult {
  ViStatus status;
  std::string bytes;
};

ReadResult read(MessageIo& io, uint32_t count, const IoSettings& settings) {
  std::vector<uint8_t> buffer(count + 1);
  uint32_t received = 0;
  const ViStatus status = io.read(buffer.data(), count, settings, received);
  return {status, std::string(buffer.begin(), buffer.begin() + received)};
}

IoSettings with_term_char(char term_char) {
  IoSettings settings;
  settings.term_char_enabled = true;
  settings.term_char = static_cast<uint8_t>(term_char);
  return settings;
}

struct ReadCase {
  const char* what;
  std::vector<Piece> device;
  IoSettings settings;
  std::vector<uint32_t> counts;
  std::vector<ReadResult> expected;
};

IoSettings suppressing_end(IoSettings settings) {
  settings.suppress_end = true;
  return settings;
}

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, EndTermCharAndCountEndAReadAsVisaSays) {
  const ReadCase& c = GetParam();
  ScriptedLink link;
  link.pieces.assign(c.device.begin(), c.device.end());
  MessageIo io(link);
  ASSERT_EQ(c.counts.size(), c.expected.size());
  for (size_t i = 0; i < c.counts.size(); ++i) {
    const ReadResult result = read(io, c.counts[i], c.settings);
    EXPECT_EQ(result.status, c.expected[i].status) << c.what << ", read " << i;
    EXPECT_EQ(result.bytes, c.expected[i].bytes) << c.what << ", read " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRules,
    ::testing::Values(
        ReadCase{"END ends a read", {{"abc", true}}, {}, {100}, {{VI_SUCCESS, "abc"}}},
        ReadCase{"END gathered over several pieces",
                 {{"ab", false}, {"cd", true}},
                 {},
                 {100},
                 {{VI_SUCCESS, "abcd"}}},
        ReadCase{"the count runs out first, the rest waits",
                 {{"abcdef", true}},
                 {},
                 {4, 100},
                 {{VI_SUCCESS_MAX_CNT, "abcd"}, {VI_SUCCESS, "ef"}}},
        ReadCase{"count and END on the same byte: END wins",
                 {{"abcd", true}},
                 {},
                 {4},
                 {{VI_SUCCESS, "abcd"}}},
        ReadCase{"termination character, the rest kept with its END",
                 {{"te\rst\r\n", true}},
                 with_term_char('\r'),
                 {100, 100, 1},
                 {{VI_SUCCESS_TERM_CHAR, "te\r"},
                  {VI_SUCCESS_TERM_CHAR, "st\r"},
                  {VI_SUCCESS, "\n"}}},
        ReadCase{"termination character with END on it: END wins",
                 {{"ab\n", true}},
                 with_term_char('\n'),
                 {100},
                 {{VI_SUCCESS, "ab\n"}}},
        ReadCase{"kept bytes end at the count too",
                 {{"a\nbcdef", true}},
                 with_term_char('\n'),
                 {100, 2, 100},
                 {{VI_SUCCESS_TERM_CHAR, "a\n"}, {VI_SUCCESS_MAX_CNT, "bc"}, {VI_SUCCESS, "def"}}},
        ReadCase{"suppressed END reads on to the termination character",
                 {{"ab", true}, {"cd\n", false}},
                 suppressing_end(with_term_char('\n')),
                 {100},
                 {{VI_SUCCESS_TERM_CHAR, "abcd\n"}}},
        ReadCase{"an empty message", {{"", true}}, {}, {100}, {{VI_SUCCESS, ""}}},
        ReadCase{"a zero count asks the device nothing", {}, {}, {0}, {{VI_SUCCESS_MAX_CNT, ""}}},
        ReadCase{"a timeout hands over what came",
                 {{"ab", false}},
                 {},
                 {100},
                 {{VI_ERROR_TMO, "ab"}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

TEST(MessageIo, ReadsStraightIntoTheCallersBufferInOneReceive) {
  ScriptedLink link;
  link.pieces.push_back({std::string(100000, 'x'), true});
  MessageIo io(link);
  EXPECT_EQ(read(io, 200000, {}).status, VI_SUCCESS);
  EXPECT_EQ(link.receives, 1);
}

TEST(MessageIo, AWriteDropsAnAnsweredReplysTailOnlyWhereMessagesHaveEnds) {
  for (const bool has_end : {true, false}) {
    ScriptedLink link(has_end);
    link.pieces.push_back({"one\ntwo\n", has_end});
    MessageIo io(link);
    const IoSettings settings = with_term_char('\n');
    EXPECT_EQ(read(io, 100, settings).bytes, "one\n");
    uint32_t written = 0;
    const uint8_t command[] = {'X'};
    ASSERT_EQ(io.write(command, 1, settings, written), VI_SUCCESS);
    link.pieces.push_back({"three\n", has_end});
    // On a stream the second reply is still the next one; where the device
    // marks ends, the unread tail of the old reply is gone with the write.
    EXPECT_EQ(read(io, 100, settings).bytes, has_end ? "three\n" : "two\n") << has_end;
  }
}

TEST(MessageIo, ADeviceThatTricklesIsCutAtTheDeadline) {
  ScriptedLink link;
  link.trickle = 1;
  link.pieces.push_back({"abcdef", false});
  MessageIo io(link);
  IoSettings immediate;
  immediate.timeout_ms = 0;
  // Nothing more can be done at once after the first byte.
  const ReadResult result = read(io, 100, immediate);
  EXPECT_EQ(result.status, VI_ERROR_TMO);
  EXPECT_EQ(result.bytes, "a");
}

TEST(MessageIo, WritesCarryEndAsTheSessionSays) {
  ScriptedLink link;
  MessageIo io(link);
  IoSettings settings;
  uint32_t written = 0;
  const uint8_t data[] = {'a', 'b'};
  io.write(data, 2, settings, written);
  settings.send_end = false;
  io.write(data, 2, settings, written);
  EXPECT_EQ(link.sent, (std::vector<Sent>{{"ab", true}, {"ab", false}}));
}

TEST(MessageIo, StatusByteByQuery) {
  struct Case {
    std::string reply;
    ViStatus status;
    uint16_t status_byte;
  };
  for (const Case& c : {Case{"12\n", VI_SUCCESS, 12}, Case{" +255\r\n", VI_SUCCESS, 255},
                        Case{"256\n", VI_ERROR_IO, 0}, Case{"x1\n", VI_ERROR_IO, 0},
                        Case{"\n", VI_ERROR_IO, 0}}) {
    ScriptedLink link;
    link.pieces.push_back({c.reply, true});
    MessageIo io(link);
    uint16_t status_byte = 99;
    EXPECT_EQ(io.query_status_byte({}, status_byte), c.status) << c.reply;
    EXPECT_EQ(status_byte, c.status_byte) << c.reply;
    EXPECT_EQ(link.sent, (std::vector<Sent>{{"*STB?\n", true}}));
  }
}

TEST(MessageIo, AnOverlongStatusReplyIsReadToItsEnd) {
  ScriptedLink link;
  link.pieces.push_back({std::string(100, '1') + "\n", true});
  link.pieces.push_back({"next\n", true});
  MessageIo io(link);
  uint16_t status_byte = 0;
  EXPECT_EQ(io.query_status_byte({}, status_byte), VI_ERROR_IO);
  EXPECT_EQ(read(io, 100, {}).bytes, "next\n");
}

// The formatted-I/O buffers.

TEST(FormattedBuffers, SmallWritesGoOutAsOneMessageWhenFlushed) {
  ScriptedLink link;
  MessageIo io(link);
  FormattedBuffers buffers(io);
  uint32_t written = 0;
  for (const char* part : {"ab", "cd", "ef"}) {
    ASSERT_EQ(buffers.write(reinterpret_cast<const uint8_t*>(part), 2, {}, {}, written),
              VI_SUCCESS);
    EXPECT_EQ(written, 2u);
  }
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(buffers.flush(visa::io::kWriteBuf, {}), VI_SUCCESS);
  EXPECT_EQ(link.sent, (std::vector<Sent>{{"abcdef", true}}));
}

TEST(FormattedBuffers, AFullBufferGoesOutWithoutEndAndTheLastBytesCarryIt) {
  ScriptedLink link;
  MessageIo io(link);
  FormattedBuffers buffers(io);
  ASSERT_EQ(buffers.set_size(visa::io::kWriteBuf, 4, {}), VI_SUCCESS);
  uint32_t written = 0;
  buffers.write(reinterpret_cast<const uint8_t*>("abcdefgh"), 8, {}, {}, written);
  EXPECT_EQ(link.sent, (std::vector<Sent>{{"abcd", false}}));
  buffers.flush(visa::io::kWriteBuf, {});
  EXPECT_EQ(link.sent, (std::vector<Sent>{{"abcd", false}, {"efgh", true}}));
}

TEST(FormattedBuffers, FlushOnAccessSendsEachWriteWhole) {
  ScriptedLink link;
  MessageIo io(link);
  FormattedBuffers buffers(io);
  visa::io::BufferModes modes;
  modes.flush_write_on_access = true;
  uint32_t written = 0;
  buffers.write(reinterpret_cast<const uint8_t*>("ab"), 2, {}, modes, written);
  buffers.write(reinterpret_cast<const uint8_t*>("cd"), 2, {}, modes, written);
  EXPECT_EQ(link.sent, (std::vector<Sent>{{"ab", true}, {"cd", true}}));
}

TEST(FormattedBuffers, BufferedReadsEndWhereThePlainReadEnded) {
  ScriptedLink link;
  link.pieces.push_back({"hello\n", true});
  MessageIo io(link);
  FormattedBuffers buffers(io);
  std::vector<ReadResult> got;
  for (int i = 0; i < 3; ++i) {
    uint8_t buffer[2];
    uint32_t received = 0;
    const ViStatus status = buffers.read(buffer, 2, {}, {}, received);
    got.push_back({status, std::string(buffer, buffer + received)});
  }
  EXPECT_EQ(link.receives, 1);
  EXPECT_EQ(got[0].bytes + got[1].bytes + got[2].bytes, "hello\n");
  EXPECT_EQ(got[1].status, VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(got[2].status, VI_SUCCESS);
}

TEST(FormattedBuffers, FlushingTheReadBufferReadsAPartReplyToItsEndOnly) {
  ScriptedLink link;
  link.pieces.push_back({"abcdef", false});
  link.pieces.push_back({"gh", true});
  link.pieces.push_back({"next", true});
  MessageIo io(link);
  FormattedBuffers buffers(io);
  ASSERT_EQ(buffers.set_size(visa::io::kReadBuf, 4, {}), VI_SUCCESS);
  uint8_t buffer[2];
  uint32_t received = 0;
  buffers.read(buffer, 2, {}, {}, received);
  ASSERT_EQ(buffers.flush(visa::io::kReadBuf, {}), VI_SUCCESS);
  EXPECT_EQ(read(io, 100, {}).bytes, "next");

  // With nothing in the buffer the device's reply stays where it is.
  link.pieces.push_back({"reply", true});
  ASSERT_EQ(buffers.flush(visa::io::kReadBuf, {}), VI_SUCCESS);
  EXPECT_EQ(read(io, 100, {}).bytes, "reply");
}

TEST(FormattedBuffers, MasksTheStandardRefuses) {
  ScriptedLink link;
  MessageIo io(link);
  FormattedBuffers buffers(io);
  using namespace visa::io;
  for (const uint16_t mask : {uint16_t{0}, uint16_t{0x100}, uint16_t(kReadBuf | kReadBufDiscard),
                              uint16_t(kWriteBuf | kWriteBufDiscard),
                              uint16_t(kIoInBuf | kIoInBufDiscard),
                              uint16_t(kIoOutBuf | kIoOutBufDiscard)}) {
    EXPECT_EQ(buffers.flush(mask, {}), VI_ERROR_INV_MASK) << mask;
  }
  EXPECT_EQ(buffers.flush(kReadBuf | kWriteBuf | kIoInBuf | kIoOutBufDiscard, {}), VI_SUCCESS);
  EXPECT_EQ(buffers.set_size(kReadBufDiscard, 10, {}), VI_ERROR_INV_MASK);
  EXPECT_EQ(buffers.set_size(kIoInBuf, 10, {}), VI_WARN_NSUP_BUF);
  EXPECT_EQ(buffers.set_size(kReadBuf | kWriteBuf, 10, {}), VI_SUCCESS);
  EXPECT_EQ(buffers.read_size(), 10u);
  EXPECT_EQ(buffers.write_size(), 10u);
}

// Files.

class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "morvelt-file-transfer-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void fill(const std::string& text) const {
    std::ofstream(path_, std::ios::binary) << text;
  }

  std::string path_;
};

TEST_F(FileTransfer, ReadToFileReplacesOrAppends) {
  ScriptedLink link;
  link.pieces.push_back({"first", true});
  link.pieces.push_back({"second", true});
  MessageIo io(link);
  uint32_t transferred = 0;
  EXPECT_EQ(visa::io::read_to_file(io, path_.c_str(), 100, false, {}, transferred), VI_SUCCESS);
  EXPECT_EQ(transferred, 5u);
  EXPECT_EQ(visa::io::read_to_file(io, path_.c_str(), 100, true, {}, transferred), VI_SUCCESS);
  EXPECT_EQ(contents(), "firstsecond");
}

TEST_F(FileTransfer, ReadToFileStopsAtTheCount) {
  ScriptedLink link;
  link.pieces.push_back({"abcdef", true});
  MessageIo io(link);
  uint32_t transferred = 0;
  EXPECT_EQ(visa::io::read_to_file(io, path_.c_str(), 4, false, {}, transferred),
            VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(contents(), "abcd");
}

TEST_F(FileTransfer, WriteFromFilePutsEndOnItsLastByteEvenAtAPieceBoundary) {
  const std::string megabyte(1u << 20, 'm');
  fill(megabyte);
  ScriptedLink link;
  MessageIo io(link);
  uint32_t transferred = 0;
  EXPECT_EQ(visa::io::write_from_file(io, path_.c_str(), 10u << 20, {}, transferred), VI_SUCCESS);
  EXPECT_EQ(transferred, megabyte.size());
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].end);

  link.sent.clear();
  fill(megabyte + "tail");
  EXPECT_EQ(visa::io::write_from_file(io, path_.c_str(), 10u << 20, {}, transferred), VI_SUCCESS);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_FALSE(link.sent[0].end);
  EXPECT_EQ(link.sent[1], (Sent{"tail", true}));

  link.sent.clear();
  EXPECT_EQ(visa::io::write_from_file(io, path_.c_str(), 3, {}, transferred), VI_SUCCESS);
  EXPECT_EQ(link.sent, (std::vector<Sent>{{"mmm", true}}));
}

TEST_F(FileTransfer, FilesThatCannotBeOpened) {
  ScriptedLink link;
  MessageIo io(link);
  uint32_t transferred = 0;
  EXPECT_EQ(visa::io::write_from_file(io, path_.c_str(), 10, {}, transferred),
            VI_ERROR_FILE_ACCESS);
  EXPECT_EQ(visa::io::read_to_file(io, "/nonexistent-dir/file", 10, false, {}, transferred),
            VI_ERROR_FILE_ACCESS);
  EXPECT_TRUE(link.sent.empty());
}

}  // namespace
