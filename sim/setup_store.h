// The folder on this machine that stands in for the instrument's setup
// directory.
#ifndef MORVELT_SIM_SETUP_STORE_H
#define MORVELT_SIM_SETUP_STORE_H

#include <string>

#include "sim/scpi.h"

namespace sim {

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
