// The instrument's setup directory as the simulated box sees it, and the
// folder on this machine that stands in for it.
#ifndef MORVELT_SIM_SETUP_STORE_H
#define MORVELT_SIM_SETUP_STORE_H

#include <string>

namespace sim {

class SetupStore {
 public:
  virtual ~SetupStore() = default;
  // True when `file_name` (already checked to be a plain name) is a regular
  // file in the store.
  virtual bool contains(const std::string& file_name) const = 0;
};

class DirectoryStore : public SetupStore {
 public:
  explicit DirectoryStore(std::string directory) : directory_(std::move(directory)) {}

  // Symbolic links do not count: a link could lead out of the folder.
  bool contains(const std::string& file_name) const override;

 private:
  std::string directory_;
};

bool is_directory(const std::string& path);

}  // namespace sim

#endif
