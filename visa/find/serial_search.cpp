#include "visa/find/serial_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace visa::find {

namespace {

constexpr const char* kDevDir = "/dev";
constexpr const char* kTtyClassDir = "/sys/class/tty";
// The serial core's numbers for a port with no UART behind it.
constexpr long kPortUnknown = 0;
constexpr const char* kInstrClass = "INSTR";

struct Family {
  const char* prefix;
  // Named ASRL<n+1> (the numbered ports), else by path.
  bool numbered;
};
constexpr Family kFamilies[] = {{"ttyS", true}, {"ttyUSB", false}, {"ttyACM", false}};

bool all_digits(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_character_device(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// Whether the serial core has a UART for the port, by its sysfs "type".
bool has_uart(const std::string& tty_class_dir, const std::string& name) {
  std::ifstream type(tty_class_dir + "/" + name + "/type");
  long value = kPortUnknown;
  return static_cast<bool>(type >> value) && value != kPortUnknown;
}

}  // namespace

std::vector<FoundResource> search_serial_under(const std::string& dev_dir,
                                               const std::string& tty_class_dir) {
  std::vector<FoundResource> found;
  DIR* dir = ::opendir(dev_dir.c_str());
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    for (const Family& family : kFamilies) {
      const std::string prefix = family.prefix;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string number = name.substr(prefix.size());
      if (!all_digits(number)) continue;
      const std::string path = dev_dir + "/" + name;
      if (!is_character_device(path)) continue;
      FoundResource resource;
      int64_t board = 0;
      if (family.numbered) {
        if (!has_uart(tty_class_dir, name)) continue;
        board = std::atol(number.c_str()) + 1;
        resource.name = "ASRL" + std::to_string(board) + "::" + kInstrClass;
      } else {
        resource.name = "ASRL" + path + "::" + kInstrClass;
      }
      resource.set(kAttrResourceName, AttributeValue::Text(resource.name));
      resource.set(kAttrResourceClass, AttributeValue::Text(kInstrClass));
      resource.set(kAttrInterfaceType, AttributeValue::Number(kInterfaceAsrl));
      resource.set(kAttrInterfaceNumber, AttributeValue::Number(board));
      found.push_back(std::move(resource));
    }
  }
  return found;
}

std::vector<FoundResource> search_serial(std::chrono::milliseconds) {
  return search_serial_under(kDevDir, kTtyClassDir);
}

}  // namespace visa::find
