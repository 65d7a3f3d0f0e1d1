#include "visa/api/lock_registry.h"

#include <chrono>
#include <cstdio>

namespace visa {

namespace {

constexpr char kPrintableFirst = ' ';
constexpr char kPrintableLast = '~';

bool holds_any(const LockOwner& owner) { return owner.exclusive_depth + owner.shared_depth > 0; }

}  // namespace

bool read_access_key(const char* text, std::string& key) {
  key.clear();
  for (size_t i = 0; i <= kMaxAccessKey; ++i) {
    const char c = text[i];
    if (c == '\0') return !key.empty();
    if (c < kPrintableFirst || c > kPrintableLast) return false;
    key.push_back(c);
  }
  return false;
}

std::string LockRegistry::fresh_key() {
  // Unique in the process, and unlike any other process's keys for the
  // instrument's own shared lock.
  char key[48];
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::snprintf(key, sizeof key, "morvelt-%llx-%llx", static_cast<unsigned long long>(++keys_made_),
                static_cast<unsigned long long>(now));
  return key;
}

bool LockRegistry::grantable(const ResourceLocks& locks, const LockOwner& owner, bool exclusive,
                             const std::string& key) const {
  if (locks.exclusive != nullptr && locks.exclusive != &owner) return false;
  if (exclusive) {
    // Another session sharing the lock keeps an exclusive one away; the
    // session's own shared lock does not.
    for (const LockOwner* holder : locks.shared) {
      if (holder != &owner) return false;
    }
    return true;
  }
  return locks.shared.empty() || locks.shared_key == key;
}

ViStatus LockRegistry::lock(LockOwner& owner, bool exclusive, const std::string* requested_key,
                            const Deadline& deadline, std::string& access_key,
                            LockTransition& transition) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string key;
  if (!exclusive) {
    if (owner.shared_depth > 0) {
      // A session shares under one key at a time.
      const std::string& held = resources_[owner.resource].shared_key;
      if (requested_key != nullptr && *requested_key != held) return VI_ERROR_INV_ACCESS_KEY;
      key = held;
    } else {
      key = requested_key != nullptr ? *requested_key : fresh_key();
    }
  }
  for (;;) {
    // Looked up again after every wait: an unlock may have dropped the entry.
    const auto found = resources_.find(owner.resource);
    if (found == resources_.end() || grantable(found->second, owner, exclusive, key)) break;
    if (owner.abandoned) return VI_ERROR_ABORT;
    if (deadline.expired()) return VI_ERROR_TMO;
    if (deadline.limited()) {
      changed_.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms()));
    } else {
      changed_.wait(lock);
    }
  }
  ResourceLocks& locks = resources_[owner.resource];
  transition = LockTransition();
  transition.exclusive = exclusive;
  if (exclusive) {
    locks.exclusive = &owner;
    transition.first = owner.exclusive_depth++ == 0;
    return owner.exclusive_depth > 1 ? VI_SUCCESS_NESTED_EXCLUSIVE : VI_SUCCESS;
  }
  if (locks.shared.empty()) locks.shared_key = key;
  locks.shared.insert(&owner);
  access_key = key;
  transition.first = owner.shared_depth++ == 0;
  return owner.shared_depth > 1 ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS;
}

ViStatus LockRegistry::unlock(LockOwner& owner, LockTransition& transition) {
  std::lock_guard<std::mutex> lock(mutex_);
  transition = LockTransition();
  const auto found = resources_.find(owner.resource);
  if (found == resources_.end() || !holds_any(owner)) return VI_ERROR_SESN_NLOCKED;
  ResourceLocks& locks = found->second;
  if (owner.exclusive_depth > 0) {
    transition.exclusive = true;
    transition.last = --owner.exclusive_depth == 0;
    if (transition.last) locks.exclusive = nullptr;
  } else {
    transition.last = --owner.shared_depth == 0;
    if (transition.last) locks.shared.erase(&owner);
    if (locks.shared.empty()) locks.shared_key.clear();
  }
  if (locks.exclusive == nullptr && locks.shared.empty()) resources_.erase(found);
  changed_.notify_all();
  if (owner.exclusive_depth > 0) return VI_SUCCESS_NESTED_EXCLUSIVE;
  if (owner.shared_depth > 0) return VI_SUCCESS_NESTED_SHARED;
  return VI_SUCCESS;
}

void LockRegistry::release_all(LockOwner& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner.abandoned = true;
  const auto found = resources_.find(owner.resource);
  if (found != resources_.end()) {
    ResourceLocks& locks = found->second;
    if (locks.exclusive == &owner) locks.exclusive = nullptr;
    locks.shared.erase(&owner);
    if (locks.shared.empty()) locks.shared_key.clear();
    if (locks.exclusive == nullptr && locks.shared.empty()) resources_.erase(found);
  }
  owner.exclusive_depth = 0;
  owner.shared_depth = 0;
  changed_.notify_all();
}

bool LockRegistry::may_access(const LockOwner& owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holds_any(owner)) return true;
  return resources_.find(owner.resource) == resources_.end();
}

ViAccessMode LockRegistry::state(const std::string& resource) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = resources_.find(resource);
  if (found == resources_.end()) return VI_NO_LOCK;
  return found->second.exclusive != nullptr ? VI_EXCLUSIVE_LOCK : VI_SHARED_LOCK;
}

}  // namespace visa
