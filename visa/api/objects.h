// The handle table: every object a caller holds, by handle, and which
// object owns which (a manager its sessions and find lists, a session its
// events), so that closing an owner closes what it owns.
#ifndef MORVELT_VISA_OBJECTS_H
#define MORVELT_VISA_OBJECTS_H

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "visa/api/session.h"

namespace visa {

class ObjectTable {
 public:
  // Stores object under a new handle, which it returns; VI_NULL when its
  // owner is no longer in the table (closed meanwhile).
  ViObject insert(const std::shared_ptr<Object>& object);
  std::shared_ptr<Object> find(ViObject handle) const;
  // Takes handle and everything it owns out of the table, owner first;
  // empty when the handle is unknown.
  std::vector<std::shared_ptr<Object>> remove(ViObject handle);

  // For fork(): held across it; in the child every object is the parent's.
  std::mutex& mutex() { return mutex_; }
  void mark_inherited_locked();

 private:
  mutable std::mutex mutex_;
  std::map<ViObject, std::shared_ptr<Object>> objects_;
  ViObject last_handle_ = VI_NULL;
};

}  // namespace visa

#endif
