// Loads a running morvelt-sim over HiSLIP the way hostile clients do, while
// a well-behaved client keeps querying it, and prints what it cost the
// simulator: the well-behaved client's query times, and the simulator's
// peak and resident memory (from /proc). bench/sim starts a fresh simulator
// for each scenario and runs this against it.
//
// Usage: sim_load PID HISLIP_PORT SCENARIO [COUNT]
//   sessions COUNT   COUNT clients connect and send Initialize (nothing
//                    more), stay, then all leave at once
//   tiny-maximum     a client announcing a maximum message size of 17 sends
//                    one 1,000,000-byte message of "*IDN?;" and reads nothing
//   largest-reply    the same client sends "*IDN?;" 40,000 times in one
//                    message (a 1,040,000-byte reply) and reads it all
//   unread COUNT     COUNT sessions each send 1 MiB of "*IDN?;" in one
//                    message and read nothing
//   unread-replies COUNT
//                    COUNT sessions each send 1 MiB of "*IDN?;" in
//                    messages of 6,000 bytes (replies of 26,000 bytes,
//                    4.5 MB in all) and read nothing
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/hislip.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A query nobody should wait longer for.
constexpr auto kQueryGoal = 200ms;
// Longer than any stall measured before the simulator was fixed.
constexpr auto kPatience = 300s;
// The simulator counts as idle once its CPU time stands still this long.
constexpr auto kIdleWindow = 500ms;
constexpr auto kIdleLook = 50ms;
// The largest client maximum that still lets a reply byte through per message.
constexpr uint64_t kTinyMaximum = hislip::kHeaderSize + 1;
constexpr size_t kFloodBytes = 1000000;
constexpr size_t kUnreadBytes = 1u << 20;
constexpr int kLargestReplyQueries = 40000;
constexpr size_t kManyMessagesSize = 6000;
constexpr char kRepeatedQuery[] = "*IDN?;";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long proc_status_kib(pid_t pid, const char* field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(file, line)) {
    if (line.compare(0, length, field) == 0 && line[length] == ':') {
      return std::atol(line.c_str() + length + 1);
    }
  }
  return -1;
}

long cpu_ticks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number == 14 || number == 15) ticks += std::atol(field.c_str());
  }
  return ticks;
}

// Waits until the simulator has done what it was given; the time it took.
Clock::duration wait_idle(pid_t pid) {
  const auto start = Clock::now();
  long last = cpu_ticks(pid);
  auto still_since = Clock::now();
  while (Clock::now() - still_since < kIdleWindow && Clock::now() - start < kPatience) {
    std::this_thread::sleep_for(kIdleLook);
    const long now = cpu_ticks(pid);
    if (now != last) {
      last = now;
      still_since = Clock::now();
    }
  }
  return still_since - start;
}

// The simulator's open descriptors.
size_t descriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

void print_memory(pid_t pid, const char* when) {
  std::printf("  %-34s resident %7.1f MiB, peak so far %7.1f MiB\n", when,
              proc_status_kib(pid, "VmRSS") / 1024.0, proc_status_kib(pid, "VmHWM") / 1024.0);
}

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Close(); }

  bool Connect(uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Leaves the connection; a send blocked on it in another thread returns.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  bool Send(const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  std::optional<hislip::Message> Receive(Clock::duration patience) {
    const auto until = Clock::now() + patience;
    for (;;) {
      hislip::Message message;
      if (decoder_.next(message) == hislip::MessageDecoder::Result::kMessage) return message;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return {};
      decoder_.append(buffer_, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  hislip::MessageDecoder decoder_{1u << 24};
  uint8_t buffer_[65536];
};

std::vector<uint8_t> initialize() {
  return hislip::encode(hislip::kInitialize, 0, hislip::pack_parameter(hislip::kProtocolVersion, 0),
                        "hislip0");
}

// Both channels of one session, and the maximum message size exchanged.
struct Session {
  Peer sync;
  Peer async;
  uint32_t message_id = hislip::kFirstMessageId;

  bool Open(uint16_t port, uint64_t maximum = 1u << 20) {
    if (!sync.Connect(port) || !sync.Send(initialize())) return false;
    const auto response = sync.Receive(kPatience);
    if (!response || response->type != hislip::kInitializeResponse) return false;
    if (!async.Connect(port) ||
        !async.Send(
            hislip::encode(hislip::kAsyncInitialize, 0, hislip::lower_half(response->parameter)))) {
      return false;
    }
    const auto attached = async.Receive(kPatience);
    if (!attached || attached->type != hislip::kAsyncInitializeResponse) return false;
    if (!async.Send(
            hislip::encode_maximum_message_size(hislip::kAsyncMaximumMessageSize, maximum))) {
      return false;
    }
    const auto size = async.Receive(kPatience);
    return size && size->type == hislip::kAsyncMaximumMessageSizeResponse;
  }
  // One message, as Data pieces within the server's maximum and a DataEnd.
  bool Write(const std::string& text, size_t piece = (1u << 20) - hislip::kHeaderSize) {
    std::vector<uint8_t> all;
    for (size_t at = 0; at < text.size() || at == 0;) {
      const size_t size = std::min(piece, text.size() - at);
      const bool last = at + size == text.size();
      const auto bytes = hislip::encode(last ? hislip::kDataEnd : hislip::kData, 0, message_id,
                                        std::string_view(text).substr(at, size));
      all.insert(all.end(), bytes.begin(), bytes.end());
      message_id = hislip::next_message_id(message_id);
      at += size;
      if (last) break;
    }
    return sync.Send(all);
  }
  // The whole reply, or nothing when the simulator ended the session.
  std::optional<std::string> Read(Clock::duration patience) {
    std::string reply;
    for (;;) {
      const auto message = sync.Receive(patience);
      if (!message) return std::nullopt;
      if (message->type != hislip::kData && message->type != hislip::kDataEnd) return std::nullopt;
      reply.append(message->payload.begin(), message->payload.end());
      if (message->type == hislip::kDataEnd) return reply;
    }
  }
};

std::string repeated(size_t bytes) {
  std::string text;
  while (text.size() + std::strlen(kRepeatedQuery) <= bytes) text += kRepeatedQuery;
  return text;
}

// The well-behaved client: one query after the other, each timed.
class Prober {
 public:
  bool Start(uint16_t port) {
    if (!session_.Open(port)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The longest query that began after `since`, and how many there were.
  std::pair<Clock::duration, int> Longest(Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::duration longest{};
    int count = 0;
    for (const auto& [start, took] : queries_) {
      if (start + took < since) continue;
      longest = std::max(longest, took);
      ++count;
    }
    return {longest, count};
  }
  Clock::duration Median() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Clock::duration> took;
    for (const auto& entry : queries_) took.push_back(entry.second);
    if (took.empty()) return {};
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    return took[took.size() / 2];
  }
  bool failed() const { return failed_; }

 private:
  void Run() {
    // A client with something else to do between its queries.
    constexpr auto kPause = 5ms;
    while (!stop_) {
      std::this_thread::sleep_for(kPause);
      const auto start = Clock::now();
      if (!session_.Write("*OPC?") || session_.Read(kPatience) != "1\n") {
        failed_ = true;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      queries_.emplace_back(start, Clock::now() - start);
    }
  }

  Session session_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Clock::duration>> queries_;
};

int sessions(pid_t pid, uint16_t port, int count) {
  Prober prober;
  if (!prober.Start(port)) return 1;
  const size_t before = descriptors(pid);
  const auto begin = Clock::now();
  std::vector<std::unique_ptr<Peer>> clients;
  int granted = 0;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<Peer>();
    if (!client->Connect(port) || !client->Send(initialize())) {
      ++refused;
      continue;
    }
    clients.push_back(std::move(client));
  }
  for (auto& client : clients) {
    const auto answer = client->Receive(kPatience);
    if (answer && answer->type == hislip::kInitializeResponse) {
      ++granted;
    } else {
      ++refused;
    }
  }
  const auto opened = Clock::now();
  const auto [longest_opening, during_opening] = prober.Longest(begin);
  clients.clear();
  const auto left = Clock::now();
  while (descriptors(pid) > before && Clock::now() - left < kPatience) {
    std::this_thread::sleep_for(kIdleLook);
  }
  // One query surely begun after the simulator took in every departure.
  const auto settled = Clock::now();
  while (prober.Longest(settled).second == 0 && !prober.failed()) std::this_thread::sleep_for(10ms);
  const auto [longest_leaving, during_leaving] = prober.Longest(left);
  prober.Stop();
  if (prober.failed()) {
    std::printf("  the well-behaved client's query failed\n");
    return 1;
  }
  std::printf("  %d clients: %d sessions granted, %d refused, opened in %.0f ms\n", count, granted,
              refused, ms(opened - begin));
  std::printf("  longest query while they came:  %8.1f ms (%d queries)\n", ms(longest_opening),
              during_opening);
  std::printf("  longest query while they left:  %8.1f ms (%d queries)\n", ms(longest_leaving),
              during_leaving);
  std::printf("  median query: %.2f ms; goal: every query under %lld ms\n", ms(prober.Median()),
              static_cast<long long>(kQueryGoal.count()));
  print_memory(pid, "at the end:");
  return 0;
}

int tiny_maximum(pid_t pid, uint16_t port, bool read_reply) {
  Session session;
  if (!session.Open(port, kTinyMaximum)) return 1;
  const std::string message = read_reply
                                  ? repeated(std::strlen(kRepeatedQuery) * kLargestReplyQueries)
                                  : repeated(kFloodBytes);
  const auto start = Clock::now();
  if (!session.Write(message)) return 1;
  if (read_reply) {
    const auto reply = session.Read(kPatience);
    std::printf("  reply of %zu bytes read in %.0f ms\n", reply ? reply->size() : 0,
                ms(Clock::now() - start));
  } else {
    std::printf("  sent; the simulator was busy for %.0f ms\n", ms(wait_idle(pid)));
  }
  print_memory(pid, "with the client connected:");
  session.sync.Close();
  session.async.Close();
  wait_idle(pid);
  Session after;
  if (!after.Open(port) || !after.Write("*OPC?") || after.Read(kPatience) != "1\n") return 1;
  print_memory(pid, "after the client left:");
  return 0;
}

int unread(pid_t pid, uint16_t port, int count, bool many_messages) {
  std::vector<std::unique_ptr<Session>> sessions;
  const std::string message = repeated(many_messages ? kManyMessagesSize : kUnreadBytes);
  const size_t messages = many_messages ? kUnreadBytes / message.size() : 1;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    auto session = std::make_unique<Session>();
    if (!session->Open(port)) {
      ++refused;
      continue;
    }
    // Sent from a thread of its own: a simulator that stops reading must
    // not hold up the other sessions' sends.
    sessions.push_back(std::move(session));
  }
  std::vector<std::thread> senders;
  for (auto& session : sessions) {
    senders.emplace_back([&session, &message, messages] {
      for (size_t i = 0; i < messages && session->Write(message); ++i) {
      }
    });
  }
  const auto busy = wait_idle(pid);
  // Those the simulator refused for taking too much of its memory.
  int ended = 0;
  for (auto& session : sessions) {
    const auto fatal = session->async.Receive(0ms);
    ended += fatal && fatal->type == hislip::kFatalError;
  }
  std::printf(
      "  %d sessions sending (%d not opened, %d ended by the simulator); it was busy for %.0f ms\n",
      count - refused, refused, ended, ms(busy));
  print_memory(pid, "with the clients connected:");
  for (auto& session : sessions) {
    session->sync.Shutdown();
    session->async.Shutdown();
  }
  for (auto& sender : senders) sender.join();
  sessions.clear();
  wait_idle(pid);
  Session after;
  if (!after.Open(port) || !after.Write("*OPC?") || after.Read(kPatience) != "1\n") return 1;
  print_memory(pid, "after the clients left:");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sim_load PID HISLIP_PORT SCENARIO [COUNT]\n");
    return 2;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string scenario = argv[3];
  const int count = argc > 4 ? std::atoi(argv[4]) : 0;
  if (scenario == "sessions") return sessions(pid, port, count);
  if (scenario == "tiny-maximum") return tiny_maximum(pid, port, false);
  if (scenario == "largest-reply") return tiny_maximum(pid, port, true);
  if (scenario == "unread") return unread(pid, port, count, false);
  if (scenario == "unread-replies") return unread(pid, port, count, true);
  std::fprintf(stderr, "sim_load: unknown scenario %s\n", scenario.c_str());
  return 2;
}
