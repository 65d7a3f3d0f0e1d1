#include "visa_binding.h"

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

// --- Where the VISA library is looked for, in this order -----------------

#ifdef _WIN32

// Vendor libraries come from the system directory only, so a DLL planted in
// the working directory or on PATH is never loaded.
#ifdef _WIN64
const wchar_t* const kSystemVisaNames[] = {L"visa64.dll", L"visa32.dll"};
#else
const wchar_t* const kSystemVisaNames[] = {L"visa32.dll"};
#endif
constexpr wchar_t kOwnVisaName[] = L"morvelt-visa.dll";

#else

// Conventional names go through the dynamic loader's own search, so
// LD_LIBRARY_PATH is honoured; our library is looked for last, by absolute
// path only, never in the current directory: beside the executable, in
// ../lib (a build tree), then in the private directory an installation puts
// it in, off the loader's path so that it never shadows a vendor library.
// Ours by its SONAME: the unversioned name comes with the development
// package only.
const char* const kSystemVisaNames[] = {"libvisa.so", "libvisa.so.0"};
constexpr char kOwnVisaName[] = MORVELT_VISA_SONAME;
constexpr char kInstalledVisaDirectory[] = MORVELT_VISA_DIR_FROM_BIN;
const char* const kOwnVisaDirectories[] = {"", "../lib/", kInstalledVisaDirectory};

#endif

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
ViStatus VISA_CALL MissingFindRsrc(ViSession, ViConstString, ViPFindList list, ViPUInt32 count,
                                   ViChar*) {
  if (list != nullptr) *list = VI_NULL;
  if (count != nullptr) *count = 0;
  return VI_ERROR_LIBRARY_NFOUND;
}
ViStatus VISA_CALL MissingFindNext(ViFindList, ViChar*) { return VI_ERROR_LIBRARY_NFOUND; }

// A bound library without the search functions.
ViStatus VISA_CALL UnsupportedFindRsrc(ViSession, ViConstString, ViPFindList list,
                                       ViPUInt32 count, ViChar*) {
  if (list != nullptr) *list = VI_NULL;
  if (count != nullptr) *count = 0;
  return VI_ERROR_NSUP_OPER;
}
ViStatus VISA_CALL UnsupportedFindNext(ViFindList, ViChar*) { return VI_ERROR_NSUP_OPER; }

constexpr VisaFunctions kMissingVisa = {MissingOpenDefaultRM, MissingOpen,     MissingSetAttribute,
                                        MissingWrite,         MissingRead,     MissingClose,
                                        MissingFindRsrc,      MissingFindNext};

// --- Run-time binding -----------------------------------------------------

#ifdef _WIN32

using LibraryHandle = HMODULE;

void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
void ReleaseLibrary(LibraryHandle library) { FreeLibrary(library); }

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
    if (!Resolve(library, "viFindRsrc", candidate.find_rsrc) ||
        !Resolve(library, "viFindNext", candidate.find_next)) {
      candidate.find_rsrc = UnsupportedFindRsrc;
      candidate.find_next = UnsupportedFindNext;
    }
    // Stays loaded for the rest of the process.
    bound = candidate;
    return true;
  });
  return bound;
}

const VisaFunctions* installed_visa = nullptr;

}  // namespace

// A test's table with its search functions left out.
VisaFunctions with_search_filled(const VisaFunctions& table) {
  VisaFunctions filled = table;
  if (filled.find_rsrc == nullptr || filled.find_next == nullptr) {
    filled.find_rsrc = UnsupportedFindRsrc;
    filled.find_next = UnsupportedFindNext;
  }
  return filled;
}

VisaFunctions installed_copy{};

void UseVisaFunctions(const VisaFunctions* table) {
  if (table == nullptr) {
    installed_visa = nullptr;
    return;
  }
  installed_copy = with_search_filled(*table);
  installed_visa = &installed_copy;
}

const VisaFunctions& Visa() {
  if (installed_visa == nullptr) {
    static const VisaFunctions bound = BindVisa();
    installed_visa = &bound;
  }
  return *installed_visa;
}

