#include "visa/api/objects.h"

namespace visa {

ViObject ObjectTable::insert(const std::shared_ptr<Object>& object) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object->owner != VI_NULL && objects_.count(object->owner) == 0) return VI_NULL;
  // Handles are not reused soon, so that a stale handle rarely names a
  // newer object; VI_NULL is never a handle.
  do {
    ++last_handle_;
  } while (last_handle_ == VI_NULL || objects_.count(last_handle_) != 0);
  object->handle = last_handle_;
  objects_.emplace(last_handle_, object);
  return last_handle_;
}

std::shared_ptr<Object> ObjectTable::find(ViObject handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = objects_.find(handle);
  return found == objects_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Object>> ObjectTable::remove(ViObject handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Object>> removed;
  const auto found = objects_.find(handle);
  if (found == objects_.end()) return removed;
  removed.push_back(found->second);
  objects_.erase(found);
  // Ownership is at most two deep (manager, session, event): each pass
  // takes the objects of those removed before it.
  for (size_t next = 0; next < removed.size(); ++next) {
    const ViObject owner = removed[next]->handle;
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->second->owner == owner) {
        removed.push_back(std::move(it->second));
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return removed;
}

void ObjectTable::mark_inherited_locked() {
  for (auto& entry : objects_) entry.second->inherited = true;
}

}  // namespace visa
