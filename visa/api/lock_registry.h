// The locks sessions of this process hold on their resources (viLock,
// viUnlock, viOpen with a lock), kept per resource under its lock key, so
// that two sessions to one instrument contend here before the instrument
// sees either. Exclusive locks keep every other session out; shared locks
// let in the sessions that hold the same access key. Locks nest: a session
// counts how often it holds each kind.
#ifndef MORVELT_VISA_LOCK_REGISTRY_H
#define MORVELT_VISA_LOCK_REGISTRY_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "visa/include/visa.h"
#include "visa/net/deadline.h"

namespace visa {

// The longest access key, so that it fits a caller's 256-byte buffer.
constexpr size_t kMaxAccessKey = VI_FIND_BUFLEN - 1;

// A session's part in the locks of its resource. The counts are guarded by
// the registry.
struct LockOwner {
  std::string resource;  // the resource's lock key
  uint32_t exclusive_depth = 0;
  uint32_t shared_depth = 0;
  // Set when the session closes: a lock wait of it ends.
  bool abandoned = false;
};

// Whether a change makes the session hold a kind of lock for the first
// time, or no longer hold it: what the device hears of (device_lock.h).
struct LockTransition {
  bool first = false;  // viLock: the session held no lock of this kind before
  bool last = false;   // viUnlock: the session holds none of this kind after
  bool exclusive = false;
};

class LockRegistry {
 public:
  // Waits for the lock until deadline. VI_SUCCESS or the standard's nested
  // statuses; VI_ERROR_TMO when the deadline passed, VI_ERROR_ABORT when the
  // session closed meanwhile, VI_ERROR_INV_ACCESS_KEY for a key unlike the
  // one this session already shares. access_key gets the shared key (the
  // requested one, or one made up when requested_key is null).
  ViStatus lock(LockOwner& owner, bool exclusive, const std::string* requested_key,
                const Deadline& deadline, std::string& access_key, LockTransition& transition);
  // Releases the newest level: exclusive first. VI_ERROR_SESN_NLOCKED when
  // the session holds none.
  ViStatus unlock(LockOwner& owner, LockTransition& transition);
  // Closing: every lock of owner goes, and its waits end.
  void release_all(LockOwner& owner);
  // May owner's session operate on its resource now: it holds a lock there,
  // or nobody does.
  bool may_access(const LockOwner& owner) const;
  // VI_NO_LOCK, VI_EXCLUSIVE_LOCK or VI_SHARED_LOCK, for VI_ATTR_RSRC_LOCK_STATE.
  ViAccessMode state(const std::string& resource) const;

  // For fork(): the child inherits no lock (see library.cpp).
  std::mutex& mutex() { return mutex_; }
  void forget_all_locked() { resources_.clear(); }

 private:
  struct ResourceLocks {
    LockOwner* exclusive = nullptr;
    std::string shared_key;
    std::set<LockOwner*> shared;
  };
  bool grantable(const ResourceLocks& locks, const LockOwner& owner, bool exclusive,
                 const std::string& key) const;
  std::string fresh_key();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ResourceLocks> resources_;
  uint64_t keys_made_ = 0;
};

// An access key as a caller may give it: 1 to kMaxAccessKey printable ASCII
// characters, read no further than its NUL or the limit.
bool read_access_key(const char* text, std::string& key);

}  // namespace visa

#endif
