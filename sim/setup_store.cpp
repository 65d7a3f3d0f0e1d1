#include "sim/setup_store.h"

#include <sys/stat.h>

namespace sim {

bool DirectoryStore::contains(const std::string& file_name) const {
  // Callers pass plain names already; refusing anything else here as well
  // keeps a lookup from ever leaving the folder.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return false;
  }
  struct stat info {};
  const std::string path = directory_ + "/" + file_name;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace sim
