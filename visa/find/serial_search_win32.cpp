#include <windows.h>

#include <algorithm>
#include <string>

#include "visa/find/serial_search.h"

namespace visa::find {

namespace {

// Where the serial drivers list the COM ports they have: one value a port,
// its data the port's name.
constexpr const wchar_t* kSerialCommKey = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kPortNamePrefix = "COM";
constexpr const char* kInstrClass = "INSTR";
// Longer than any value name or port name the drivers write.
constexpr DWORD kLongestName = 256;
constexpr size_t kMaxPortDigits = 9;

// The n of a name COMn, or 0.
int64_t port_number(const std::wstring& name) {
  const std::string prefix = kPortNamePrefix;
  if (name.size() <= prefix.size() || name.size() > prefix.size() + kMaxPortDigits) return 0;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (name[i] != static_cast<wchar_t>(prefix[i])) return 0;
  }
  int64_t number = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return 0;
    number = number * 10 + (name[i] - L'0');
  }
  return number;
}

}  // namespace

std::vector<FoundResource> search_serial(std::chrono::milliseconds) {
  std::vector<FoundResource> found;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return found;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t value_name[kLongestName];
    DWORD value_name_length = kLongestName;
    wchar_t data[kLongestName] = {};
    DWORD data_bytes = sizeof data - sizeof data[0];
    DWORD type = 0;
    const LONG result = ::RegEnumValueW(key, index, value_name, &value_name_length, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &data_bytes);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    const int64_t board = port_number(std::wstring(data, wcsnlen(data, data_bytes / sizeof data[0])));
    if (board <= 0) continue;
    FoundResource resource;
    resource.name = "ASRL" + std::to_string(board) + "::" + kInstrClass;
    resource.set(kAttrResourceName, AttributeValue::Text(resource.name));
    resource.set(kAttrResourceClass, AttributeValue::Text(kInstrClass));
    resource.set(kAttrInterfaceType, AttributeValue::Number(kInterfaceAsrl));
    resource.set(kAttrInterfaceNumber, AttributeValue::Number(board));
    found.push_back(std::move(resource));
  }
  ::RegCloseKey(key);
  return found;
}

}  // namespace visa::find
