// A stand-in VISA shared library for the binding tests: an instrument of the
// first family that accepts every setup. Its identity names the build
// variant, so a test can tell from the trace which library was bound.
// For the process tests of the terminal and of a closed standard output,
// two variables of the environment change it:
//   FAKE_VISA_IDENTITY  the answer to "*IDN?" in place of the built-in one;
//   FAKE_VISA_CALL_LOG  a file that gets one line for every write (its text)
//                       and every close, so a test sees how far the run went.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "visa/api/visa_abi.h"

// Only the vi* functions leave the library: hidden visibility on Linux; on
// Windows the exported functions are marked, and an i686 link strips their
// stdcall decoration (--kill-at) so that they are found by their plain names.
#ifdef _WIN32
#define FAKE_VISA_EXPORT __declspec(dllexport)
#else
#define FAKE_VISA_EXPORT __attribute__((visibility("default")))
#endif

namespace {

constexpr ViSession kResourceManager = 1;
constexpr ViSession kSession = 2;
std::string pending_reply;

void LogCall(const std::string& line) {
  const char* path = std::getenv("FAKE_VISA_CALL_LOG");
  if (path == nullptr) return;
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

std::string Identity() {
  const char* configured = std::getenv("FAKE_VISA_IDENTITY");
  return configured != nullptr ? configured : FAKE_VISA_IDENTITY;
}

}  // namespace

extern "C" {

FAKE_VISA_EXPORT ViStatus VISA_CALL viOpenDefaultRM(ViPSession vi) {
  *vi = kResourceManager;
  return VI_SUCCESS;
}

FAKE_VISA_EXPORT ViStatus VISA_CALL viOpen(ViSession, ViConstRsrc, ViAccessMode, ViUInt32,
                                           ViPSession vi) {
  *vi = kSession;
  return VI_SUCCESS;
}

FAKE_VISA_EXPORT ViStatus VISA_CALL viSetAttribute(ViObject, ViAttr, ViAttrState) {
  return VI_SUCCESS;
}

FAKE_VISA_EXPORT ViStatus VISA_CALL viWrite(ViSession, ViConstBuf buf, ViUInt32 count,
                                            ViPUInt32 ret_count) {
  const std::string message(reinterpret_cast<const char*>(buf), count);
  LogCall("write " + message);
  if (message == "*IDN?") {
    pending_reply = Identity() + "\n";
  } else if (!message.empty() && message.back() == '?') {
    pending_reply = "0\n";
  } else {
    pending_reply.clear();
  }
  if (ret_count != nullptr) *ret_count = count;
  return VI_SUCCESS;
}

FAKE_VISA_EXPORT ViStatus VISA_CALL viRead(ViSession, ViBuf buf, ViUInt32 count,
                                           ViPUInt32 ret_count) {
  const size_t n = pending_reply.size() < count ? pending_reply.size() : count;
  std::memcpy(buf, pending_reply.data(), n);
  pending_reply.erase(0, n);
  if (ret_count != nullptr) *ret_count = static_cast<ViUInt32>(n);
  return pending_reply.empty() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
}

#ifndef FAKE_VISA_WITHOUT_CLOSE
FAKE_VISA_EXPORT ViStatus VISA_CALL viClose(ViObject vi) {
  LogCall("close " + std::to_string(vi));
  return VI_SUCCESS;
}
#endif
}
