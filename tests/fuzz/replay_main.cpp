// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file it is
// given, so that seed and regression inputs are tests in every build, with
// any compiler. Arguments are files or directories (their regular files,
// in name order; a directory that does not exist counts as empty). A target
// reports a fault by aborting; this program fails when there is no input at
// all, so a test cannot pass on a mistyped path.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return files;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = directory + "/" + name;
    if (IsRegularFile(path)) files.push_back(path);
  }
  closedir(listing);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (IsDirectory(path)) {
      const std::vector<std::string> files = FilesIn(path);
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (IsRegularFile(path)) {
      inputs.push_back(path);
    }
  }
  if (inputs.empty()) {
    std::printf("no inputs to replay\n");
    return 1;
  }
  for (const std::string& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    // Never a null pointer, even for an empty file, as libFuzzer does.
    const uint8_t empty = 0;
    const auto* data = bytes.empty() ? &empty : reinterpret_cast<const uint8_t*>(bytes.data());
    std::printf("replaying %s\n", path.c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data, bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
