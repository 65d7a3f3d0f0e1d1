// Unloading the library while a name lookup it abandoned still runs: the
// lookup thread must find its code mapped when the lookup ends, or the host
// process dies. The process runs in namespaces of its own: a private
// network with a name server on 127.0.0.1 that answers only when told, and
// a private mount table in which /etc/resolv.conf names that server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "visa/api/visa_abi.h"

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr const char* kResolverConfig = "/etc/resolv.conf";
// One server, asked once, waited for as long as the resolver allows: the
// lookup outlives the open deadline by far unless the server answers.
constexpr const char* kSilentResolverConfig =
    "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
constexpr const char* kUnknownHost = "instrument.example";

// DNS header (RFC 1035 4.1.1): the flags are bytes 2 and 3.
constexpr size_t kDnsHeaderSize = 12;
constexpr uint8_t kDnsResponseBit = 0x80;
constexpr uint8_t kDnsRcodeMask = 0x0F;
constexpr uint8_t kDnsNameError = 3;

// How the host process below reports; anything else is a crash.
enum HostExit {
  kHostDone = 0,
  kHostNoLibrary = 20,
  kHostOpenNotTimedOut = 21,
  kHostNoLookupThread = 22,
  kHostLookupNeverEnded = 23,
};

constexpr char kUnloaded = 'u';
constexpr auto kHostBound = std::chrono::seconds(20);
constexpr auto kThreadPollInterval = std::chrono::milliseconds(10);

std::string g_namespace_failure;

int thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// A host that binds the library at run time, as pyvisa does, opens a
// resource whose name lookup hangs, and unloads the library while the
// lookup thread still waits. Runs in a child process; never returns.
[[noreturn]] void run_host(int unloaded_pipe) {
  void* library = dlopen(MORVELT_VISA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) _exit(kHostNoLibrary);
  const auto open_rm = reinterpret_cast<ViOpenDefaultRMFunc>(dlsym(library, "viOpenDefaultRM"));
  const auto open = reinterpret_cast<ViOpenFunc>(dlsym(library, "viOpen"));
  const auto close = reinterpret_cast<ViCloseFunc>(dlsym(library, "viClose"));
  if (open_rm == nullptr || open == nullptr || close == nullptr) _exit(kHostNoLibrary);

  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  open_rm(&rm);
  const std::string resource = std::string("TCPIP::") + kUnknownHost + "::INSTR";
  if (open(rm, resource.c_str(), VI_NULL, 0, &vi) != VI_ERROR_TMO) _exit(kHostOpenNotTimedOut);
  close(rm);
  if (thread_count() < 2) _exit(kHostNoLookupThread);
  dlclose(library);
  (void)!write(unloaded_pipe, &kUnloaded, 1);

  // The name server answers now; the lookup thread returns into the
  // library's code and ends.
  const auto give_up = std::chrono::steady_clock::now() + kHostBound;
  while (thread_count() > 1) {
    if (std::chrono::steady_clock::now() > give_up) _exit(kHostLookupNeverEnded);
    std::this_thread::sleep_for(kThreadPollInterval);
  }
  _exit(kHostDone);
}

struct Query {
  std::vector<uint8_t> bytes;
  sockaddr_storage from{};
  socklen_t length = 0;
};

// "No such name", for the question asked.
void answer_name_error(int server, const Query& query) {
  std::vector<uint8_t> reply = query.bytes;
  reply[2] |= kDnsResponseBit;
  reply[3] = static_cast<uint8_t>((reply[3] & ~kDnsRcodeMask) | kDnsNameError);
  sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
         query.length);
}

TEST(Unload, LibraryStaysMappedWhileAnAbandonedLookupRuns) {
  ASSERT_EQ(g_namespace_failure, "");
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kDnsPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(pipe_fds[0]);
    run_host(pipe_fds[1]);
  }
  close(pipe_fds[1]);

  // Queries wait unanswered until the library is unloaded. The pipe ends
  // when the host does.
  std::vector<Query> held;
  bool unloaded = false;
  bool host_running = true;
  const auto give_up = std::chrono::steady_clock::now() + kHostBound;
  while (host_running && std::chrono::steady_clock::now() < give_up) {
    pollfd watched[2] = {{server, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
    if (poll(watched, 2, 100) < 0 && errno != EINTR) break;
    if (watched[0].revents & POLLIN) {
      Query query;
      query.bytes.resize(512);
      query.length = sizeof query.from;
      const ssize_t n = recvfrom(server, query.bytes.data(), query.bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&query.from), &query.length);
      if (n >= static_cast<ssize_t>(kDnsHeaderSize)) {
        query.bytes.resize(static_cast<size_t>(n));
        if (unloaded) {
          answer_name_error(server, query);
        } else {
          held.push_back(query);
        }
      }
    }
    if (watched[1].revents != 0) {
      char signal = 0;
      if (read(pipe_fds[0], &signal, 1) == 1 && signal == kUnloaded) {
        unloaded = true;
        for (const Query& query : held) answer_name_error(server, query);
      } else {
        host_running = false;
      }
    }
  }
  if (host_running) kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  close(pipe_fds[0]);
  close(server);

  EXPECT_FALSE(held.empty()) << "the lookup never reached the name server";
  EXPECT_TRUE(unloaded);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the host died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kHostDone);
}

// A private mount table in which the resolver asks our name server.
std::string use_silent_name_server() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  char path[] = "/tmp/morvelt-resolv-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
  const size_t size = std::strlen(kSilentResolverConfig);
  const bool written = write(fd, kSilentResolverConfig, size) == static_cast<ssize_t>(size);
  close(fd);
  const bool mounted = written && mount(path, kResolverConfig, nullptr, MS_BIND, nullptr) == 0;
  const std::string failure = mounted ? "" : std::string("bind mount: ") + std::strerror(errno);
  unlink(path);
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts a thread: entering namespaces needs a single one.
  g_namespace_failure = testproc::EnterPrivateNetwork();
  if (g_namespace_failure.empty()) g_namespace_failure = use_silent_name_server();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
