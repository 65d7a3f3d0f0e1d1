#include "channel.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

ViSession defaultRM = VI_NULL;

namespace {

constexpr char kInstrToken[] = "INSTR";
constexpr size_t kInstrTokenLength = sizeof(kInstrToken) - 1;

// --- Stand-ins used when no VISA library can be bound --------------------

ViStatus VISA_CALL MissingOpenDefaultRM(ViPSession) { return VI_ERROR_LIBRARY_NFOUND; }
ViStatus VISA_CALL MissingOpen(ViSession, ViConstRsrc, ViAccessMode, ViUInt32, ViPSession) {
  return VI_ERROR_LIBRARY_NFOUND;
}
ViStatus VISA_CALL MissingSetAttribute(ViObject, ViAttr, ViAttrState) {
  return VI_ERROR_LIBRARY_NFOUND;
}
ViStatus VISA_CALL MissingWrite(ViSession, ViConstBuf, ViUInt32, ViPUInt32 ret_count) {
  if (ret_count != nullptr) *ret_count = 0;
  return VI_ERROR_LIBRARY_NFOUND;
}
ViStatus VISA_CALL MissingRead(ViSession, ViBuf, ViUInt32, ViPUInt32 ret_count) {
  if (ret_count != nullptr) *ret_count = 0;
  return VI_ERROR_LIBRARY_NFOUND;
}
ViStatus VISA_CALL MissingClose(ViObject) { return VI_ERROR_LIBRARY_NFOUND; }

constexpr VisaFunctions kMissingVisa = {MissingOpenDefaultRM, MissingOpen, MissingSetAttribute,
                                        MissingWrite,         MissingRead, MissingClose};

// --- Run-time binding -----------------------------------------------------

#ifdef _WIN32

using LibraryHandle = HMODULE;

void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
void ReleaseLibrary(LibraryHandle library) { FreeLibrary(library); }

// Vendor libraries come from the system directory only, so a DLL planted in
// the working directory or on PATH is never loaded.
#ifdef _WIN64
const wchar_t* const kSystemVisaNames[] = {L"visa64.dll", L"visa32.dll"};
#else
const wchar_t* const kSystemVisaNames[] = {L"visa32.dll"};
#endif
constexpr wchar_t kOwnVisaName[] = L"morvelt-visa.dll";

std::wstring ExecutableDirectory() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      std::wstring full(path.data(), length);
      const size_t slash = full.find_last_of(L"\\/");
      return slash == std::wstring::npos ? L"" : full.substr(0, slash + 1);
    }
    path.resize(path.size() * 2);
  }
}

template <typename Try>
void ForEachCandidate(Try try_library) {
  for (const wchar_t* name : kSystemVisaNames) {
    if (try_library(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))) return;
  }
  const std::wstring directory = ExecutableDirectory();
  if (directory.empty()) return;
  const std::wstring own = directory + kOwnVisaName;
  try_library(LoadLibraryExW(own.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

#else

using LibraryHandle = void*;

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }
void ReleaseLibrary(LibraryHandle library) { dlclose(library); }

// Conventional names go through the dynamic loader's own search, so
// LD_LIBRARY_PATH is honoured; our library is looked for last, by absolute
// path only, never in the current directory: beside the executable, in
// ../lib (a build tree), then in the private directory an installation puts
// it in, off the loader's path so that it never shadows a vendor library.
const char* const kSystemVisaNames[] = {"libvisa.so", "libvisa.so.0"};
constexpr char kOwnVisaName[] = "libmorvelt-visa.so";
constexpr char kInstalledVisaDirectory[] = MORVELT_VISA_DIR_FROM_BIN;
const char* const kOwnVisaDirectories[] = {"", "../lib/", kInstalledVisaDirectory};

std::string ExecutableDirectory() {
  std::vector<char> path(PATH_MAX);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return "";
  std::string full(path.data(), static_cast<size_t>(length));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? "" : full.substr(0, slash + 1);
}

template <typename Try>
void ForEachCandidate(Try try_library) {
  for (const char* name : kSystemVisaNames) {
    if (try_library(dlopen(name, RTLD_NOW | RTLD_LOCAL))) return;
  }
  const std::string directory = ExecutableDirectory();
  if (directory.empty()) return;
  for (const char* relative : kOwnVisaDirectories) {
    const std::string path = directory + relative + kOwnVisaName;
    if (try_library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) return;
  }
}

#endif

template <typename Function>
bool Resolve(LibraryHandle library, const char* name, Function& function) {
  void* symbol = FindSymbol(library, name);
  function = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

VisaFunctions BindVisa() {
  VisaFunctions bound = kMissingVisa;
  ForEachCandidate([&bound](LibraryHandle library) {
    if (library == nullptr) return false;
    VisaFunctions candidate{};
    // A library that lacks any of the six functions is no use to us.
    const bool complete = Resolve(library, "viOpenDefaultRM", candidate.open_default_rm) &&
                          Resolve(library, "viOpen", candidate.open) &&
                          Resolve(library, "viSetAttribute", candidate.set_attribute) &&
                          Resolve(library, "viWrite", candidate.write) &&
                          Resolve(library, "viRead", candidate.read) &&
                          Resolve(library, "viClose", candidate.close);
    if (!complete) {
      ReleaseLibrary(library);
      return false;
    }
    // Stays loaded for the rest of the process.
    bound = candidate;
    return true;
  });
  return bound;
}

const VisaFunctions* installed_visa = nullptr;

void RecordFailure(int32_t code) { status_code = code; }

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void UseVisaFunctions(const VisaFunctions* table) { installed_visa = table; }

const VisaFunctions& Visa() {
  if (installed_visa == nullptr) {
    static const VisaFunctions bound = BindVisa();
    installed_visa = &bound;
  }
  return *installed_visa;
}

ViSession RemOpen(std::string address) {
  const size_t instr = address.find(kInstrToken);
  if (instr == std::string::npos || instr == 0) {
    RecordFailure(kResultInvalidAddress);
    return VI_NULL;
  }
  // Whatever follows the first INSTR is not part of the resource name.
  const std::string resource = address.substr(0, instr + kInstrTokenLength);

  const VisaFunctions& visa = Visa();
  if (visa.open_default_rm(&defaultRM) < VI_SUCCESS) {
    defaultRM = VI_NULL;
    RecordFailure(kResultVisaOpenFailed);
    return VI_NULL;
  }
  ViSession session = VI_NULL;
  if (visa.open(defaultRM, resource.c_str(), VI_NULL, 0, &session) < VI_SUCCESS) {
    RecordFailure(kResultVisaOpenFailed);
    return VI_NULL;
  }
  // A library that cannot set the timeout still gets its chance to talk.
  visa.set_attribute(session, VI_ATTR_TMO_VALUE, kInstrumentTimeoutMs);
  return session;
}

void RemOut(ViSession vi, std::string text) {
  ViUInt32 written = 0;
  const ViStatus status = Visa().write(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                       static_cast<ViUInt32>(text.size()), &written);
  if (status < VI_SUCCESS) RecordFailure(kResultIoFailed);
}

std::string RemInp(ViSession vi) {
  // At most kMaxReplySize bytes, in reads of kReadChunkSize. Counting reads
  // rather than bytes also ends a reply from a library that reports a
  // filled count (VI_SUCCESS_MAX_CNT) while delivering fewer bytes, even
  // none, which would otherwise never end.
  static_assert(kMaxReplySize % kReadChunkSize == 0, "a whole number of reads");
  constexpr size_t kMaxReadsPerReply = kMaxReplySize / kReadChunkSize;
  std::string field;
  ViByte chunk[kReadChunkSize];
  for (size_t reads = 1;; ++reads) {
    ViUInt32 count = 0;
    const ViStatus status = Visa().read(vi, chunk, kReadChunkSize, &count);
    if (count > kReadChunkSize) count = kReadChunkSize;
    field.append(reinterpret_cast<const char*>(chunk), count);
    if (status < VI_SUCCESS) {
      RecordFailure(kResultIoFailed);
      break;
    }
    // The count ran out before the reply did: the rest is still waiting on
    // the instrument and must not be taken for the answer to the next query.
    if (status != VI_SUCCESS_MAX_CNT) break;
    if (reads >= kMaxReadsPerReply) {
      RecordFailure(kResultIoFailed);
      break;
    }
  }
  if (field.size() < kReplyFieldSize) {
    field.push_back('\0');
    field.resize(kReplyFieldSize, ' ');
  }
  return field;
}

void RemClose(ViSession vi) {
  const VisaFunctions& visa = Visa();
  if (vi != VI_NULL) visa.close(vi);
  if (defaultRM != VI_NULL) {
    visa.close(defaultRM);
    defaultRM = VI_NULL;
  }
}

int32_t DecimalPrefix(const char* text) {
  while (IsAsciiSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t xstoi(std::string text) {
  const std::string field = text.substr(0, std::min(text.find('\0'), kIntegerFieldWidth));
  return DecimalPrefix(field.c_str());
}
