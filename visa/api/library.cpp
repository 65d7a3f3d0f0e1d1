#include "visa/api/library.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "visa/api/attributes.h"
#include "visa/api/device_lock.h"
#include "visa/api/status_text.h"
#include "visa/links/transports.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace visa {

namespace {

constexpr ViAccessMode kLockModes = VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK;
constexpr ViAccessMode kKnownAccessModes = kLockModes | VI_LOAD_CONFIG;

unsigned class_of(const ResourceName& name) {
  switch (name.protocol) {
    case Protocol::kVxi11:
      return kVxi11Class;
    case Protocol::kHislip:
      return kHislipClass;
    case Protocol::kUsbtmc:
      return kUsbtmcClass;
    case Protocol::kSocket:
      return kSocketClass;
    case Protocol::kSerial:
      return kSerialClass;
  }
  return 0;
}

// A lock wait as VISA asks for it, bounded so that every call ends: at most
// kMaxLockWait, VI_TMO_INFINITE included.
Deadline lock_deadline(ViUInt32 timeout_ms) {
  return Deadline::after(std::min(std::chrono::milliseconds(timeout_ms), kMaxLockWait));
}

}  // namespace

Library::Library(LinkOpenerFunction open_link, find::Sources sources)
    : open_link_(std::move(open_link)), sources_(std::move(sources)) {}

ViStatus Library::find_session(ViObject vi, std::shared_ptr<Session>& out) const {
  const std::shared_ptr<Object> object = objects_.find(vi);
  if (!object) return VI_ERROR_INV_OBJECT;
  if (object->kind != ObjectKind::kSession) return VI_ERROR_NSUP_OPER;
  // The connection belongs to the parent process; the child must not touch
  // it (its I/O lock may be held by a thread the child does not have).
  if (object->inherited) return VI_ERROR_CONN_LOST;
  out = std::static_pointer_cast<Session>(object);
  return VI_SUCCESS;
}

ViStatus Library::refuse(ViObject vi, ViStatus reason) const {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  return found != VI_SUCCESS ? found : reason;
}

ViStatus Library::find_manager(ViObject vi, std::shared_ptr<Object>& out) const {
  out = objects_.find(vi);
  if (!out) return VI_ERROR_INV_OBJECT;
  if (out->kind != ObjectKind::kResourceManager) return VI_ERROR_NSUP_OPER;
  return VI_SUCCESS;
}

ViStatus Library::open_default_rm(ViPSession vi) {
  if (vi == nullptr) return VI_ERROR_INV_PARAMETER;
  *vi = VI_NULL;
  std::shared_ptr<Object> manager(new (std::nothrow)
                                      Object(ObjectKind::kResourceManager, kResourceManagerClass));
  if (!manager) return VI_ERROR_ALLOC;
  initialize_attributes(kResourceManagerClass, LinkFacts(), manager->values);
  *vi = objects_.insert(manager);
  return VI_SUCCESS;
}

ViStatus Library::open(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                       ViPSession vi) {
  if (vi == nullptr) return VI_ERROR_INV_PARAMETER;
  *vi = VI_NULL;
  reap_closed_events();
  std::shared_ptr<Object> manager;
  const ViStatus found = find_manager(rm, manager);
  if (found != VI_SUCCESS) return found == VI_ERROR_NSUP_OPER ? VI_ERROR_INV_OBJECT : found;
  if (name == nullptr) return VI_ERROR_INV_PARAMETER;
  if ((mode & ~kKnownAccessModes) != 0 || (mode & kLockModes) == kLockModes) {
    return VI_ERROR_INV_ACC_MODE;
  }

  ResourceInfo resource;
  const ViStatus described = describe_resource(name, resource);
  if (described != VI_SUCCESS) return described;
  if (!resource.served) return VI_ERROR_RSRC_NFOUND;

  const unsigned attribute_class = class_of(resource.name);
  std::shared_ptr<Session> session(new (std::nothrow)
                                       Session(attribute_class, std::move(resource), locks_));
  if (!session) return VI_ERROR_ALLOC;
  session->owner = rm;

  // Sessions of this process contend here first; what is left of the lock
  // wait goes to the device.
  const bool exclusive = (mode & VI_EXCLUSIVE_LOCK) != 0;
  const bool shared = (mode & VI_SHARED_LOCK) != 0;
  const auto lock_started = Clock::now();
  std::string shared_key;
  if (exclusive || shared) {
    LockTransition transition;
    if (locks_.lock(session->lock_owner, exclusive, nullptr, lock_deadline(timeout), shared_key,
                    transition) < VI_SUCCESS) {
      return VI_ERROR_RSRC_LOCKED;
    }
  }
  LinkOptions options;
  options.lock_device = exclusive;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lock_started);
  const auto allowed = std::min(std::chrono::milliseconds(timeout), kMaxLockWait);
  options.lock_timeout_ms =
      static_cast<uint32_t>(std::max(allowed - waited, std::chrono::milliseconds(0)).count());

  std::unique_ptr<Link> link;
  ViStatus status = open_link_(session->resource.name, options, link);
  if (status == VI_SUCCESS && shared) {
    DeviceLockChange change;
    change.exclusive = false;
    change.key = shared_key;
    change.deadline = Deadline::after(std::chrono::milliseconds(options.lock_timeout_ms));
    status = change_device_lock(*link, io_settings(session->values), change);
    if (status != VI_SUCCESS) link->close();
  }
  if (status != VI_SUCCESS) {
    locks_.release_all(session->lock_owner);
    return status;
  }
  session->rules.reset(new (std::nothrow) io::MessageIo(*link));
  if (session->rules) session->buffers.reset(new (std::nothrow) io::FormattedBuffers(*session->rules));
  if (!session->buffers) {
    link->close();
    locks_.release_all(session->lock_owner);
    return VI_ERROR_ALLOC;
  }
  link->describe(session->facts);
  initialize_attributes(attribute_class, session->facts, session->values);
  session->link = std::move(link);
  session->events = make_events(*session);
  if (!session->events) {
    close_session(*session);
    return VI_ERROR_ALLOC;
  }

  const ViSession handle = objects_.insert(session);
  if (handle == VI_NULL) {
    // The manager was closed while the link was being made.
    close_session(*session);
    return VI_ERROR_INV_OBJECT;
  }
  session->events->set_handle(handle);
  *vi = handle;
  return (mode & VI_LOAD_CONFIG) != 0 ? VI_WARN_CONFIG_NLOADED : VI_SUCCESS;
}

ViStatus Library::parse_resource(ViSession rm, ViConstRsrc name, ViPUInt16 interface_type,
                                 ViPUInt16 interface_number, ViChar* resource_class,
                                 ViChar* canonical_name, ViChar* alias) {
  std::shared_ptr<Object> manager;
  const ViStatus found = find_manager(rm, manager);
  if (found != VI_SUCCESS) return found;
  if (name == nullptr) return VI_ERROR_INV_PARAMETER;
  ResourceInfo resource;
  const ViStatus described = describe_resource(name, resource);
  if (described != VI_SUCCESS) return described;
  if (interface_type != nullptr) *interface_type = resource.interface_type;
  if (interface_number != nullptr) *interface_number = resource.interface_number;
  if (resource_class != nullptr) copy_visa_string(resource.resource_class, resource_class);
  if (canonical_name != nullptr) copy_visa_string(resource.canonical_name, canonical_name);
  // No aliases are configured: the alias is always empty.
  if (alias != nullptr) alias[0] = '\0';
  return VI_SUCCESS;
}

ViStatus Library::close(ViObject vi) {
  if (vi == VI_NULL) return VI_WARN_NULL_OBJECT;
  reap_closed_events();
  const std::vector<std::shared_ptr<Object>> removed = objects_.remove(vi);
  if (removed.empty()) return VI_ERROR_INV_OBJECT;
  for (const std::shared_ptr<Object>& object : removed) {
    if (object->kind == ObjectKind::kSession) close_session(static_cast<Session&>(*object));
  }
  return VI_SUCCESS;
}

void Library::close_session(Session& session) {
  if (session.inherited) {
    // The link is the parent's: its connection and device claim stay with
    // the parent, and no lock of the parent's is touched. Its memory is
    // left to the child's exit or exec (the sockets close on exec).
    (void)session.buffers.release();
    (void)session.rules.release();
    (void)session.link.release();
    // Its threads are the parent's too: nothing here may join them.
    if (session.events) (void)new (std::nothrow) std::shared_ptr<SessionEvents>(session.events);
    return;
  }
  session.closing = true;
  if (session.events) session.events->begin_close();
  locks_.release_all(session.lock_owner);
  if (session.io.try_lock()) {
    session.io.unlock();
  } else if (session.link) {
    // Another thread's call (or a job) waits on the link: end the wait,
    // then the call returns and lets go of the session.
    session.link->interrupt();
  }
  if (session.events) {
    // The jobs end and are reported, the handlers run what they were given.
    session.events->finish_close();
    // Closed from its own handler, or a handler still running: the
    // dispatcher is joined once it has ended.
    if (!session.events->finished()) {
      std::lock_guard<std::mutex> lock(closed_events_mutex_);
      closed_events_.push_back(session.events);
    }
  }
  session.io.lock();
  session.buffers.reset();
  session.rules.reset();
  if (session.link) {
    session.link->close();
    session.link.reset();
  }
  session.io.unlock();
}

void Library::reap_closed_events() {
  std::vector<std::shared_ptr<SessionEvents>> ended;
  {
    std::lock_guard<std::mutex> lock(closed_events_mutex_);
    for (auto it = closed_events_.begin(); it != closed_events_.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = closed_events_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside the lock: each joins its ended dispatcher.
}

void Library::refresh_facts(Session& session) {
  LinkFacts facts;
  session.link->describe(facts);
  std::lock_guard<std::mutex> lock(session.facts_mutex);
  session.facts = facts;
}

ViStatus Library::get_attribute(ViObject vi, ViAttr attribute, void* value) {
  const std::shared_ptr<Object> object = objects_.find(vi);
  if (!object) return VI_ERROR_INV_OBJECT;
  if (object->inherited && object->kind == ObjectKind::kSession) return VI_ERROR_CONN_LOST;
  if (value == nullptr) return VI_ERROR_INV_PARAMETER;
  return visa::get_attribute(*object, attribute, value);
}

ViStatus Library::set_attribute(ViObject vi, ViAttr attribute, ViAttrState value) {
  const std::shared_ptr<Object> object = objects_.find(vi);
  if (!object) return VI_ERROR_INV_OBJECT;
  if (object->inherited && object->kind == ObjectKind::kSession) return VI_ERROR_CONN_LOST;
  // The queue's length is fixed once an event was enabled.
  if (attribute == VI_ATTR_MAX_QUEUE_LENGTH && object->kind == ObjectKind::kSession &&
      static_cast<Session&>(*object).events->ever_enabled()) {
    return VI_ERROR_ATTR_READONLY;
  }
  // Every writable attribute of our classes is local to the session, so a
  // lock held by another session never refuses one.
  return visa::set_attribute(*object, attribute, value);
}

ViStatus Library::status_description(ViObject vi, ViStatus status, ViChar* description) {
  if (vi != VI_NULL && !objects_.find(vi)) return VI_ERROR_INV_OBJECT;
  if (description == nullptr) return VI_ERROR_INV_PARAMETER;
  const char* text = status_text(status);
  copy_visa_string(text != nullptr ? text : kUnknownStatusText, description);
  return text != nullptr ? VI_SUCCESS : VI_WARN_UNKNOWN_STATUS;
}

ViStatus Library::with_link(ViSession vi, LockRule rule, const Operation& operation) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (rule == LockRule::kLockHolders && !locks_.may_access(session->lock_owner)) {
    return VI_ERROR_RSRC_LOCKED;
  }
  std::lock_guard<std::mutex> io(session->io);
  // Closed by another thread while this one waited for the session.
  if (session->closing || !session->link) return VI_ERROR_INV_OBJECT;
  const ViStatus status = operation(*session, io_settings(session->values));
  if (status < VI_SUCCESS && session->closing) return VI_ERROR_ABORT;
  return status;
}

// ---- Locks -----------------------------------------------------------------

ViStatus Library::lock(ViSession vi, ViAccessMode type, ViUInt32 timeout,
                       ViConstKeyId requested_key, ViChar* access_key) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (type != VI_EXCLUSIVE_LOCK && type != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
  const bool exclusive = type == VI_EXCLUSIVE_LOCK;
  // An exclusive lock has no key: whatever is given is passed over.
  std::string requested;
  if (!exclusive && requested_key != nullptr && !read_access_key(requested_key, requested)) {
    return VI_ERROR_INV_ACCESS_KEY;
  }
  const Deadline deadline = lock_deadline(timeout);
  std::string key;
  LockTransition transition;
  const ViStatus status = locks_.lock(session->lock_owner, exclusive,
                                      !exclusive && requested_key != nullptr ? &requested : nullptr,
                                      deadline, key, transition);
  if (status < VI_SUCCESS) return status;
  if (transition.first) {
    DeviceLockChange change;
    change.exclusive = exclusive;
    change.key = key;
    change.deadline = deadline;
    const ViStatus device = with_link(
        vi, LockRule::kAnySession,
        [&](Session& s, const IoSettings& io) { return change_device_lock(*s.link, io, change); });
    if (device < VI_SUCCESS) {
      LockTransition undone;
      locks_.unlock(session->lock_owner, undone);
      // Held elsewhere until the wait ran out: viLock's status for a lock
      // not gained in time, as between sessions of this process.
      return device == VI_ERROR_RSRC_LOCKED ? VI_ERROR_TMO : device;
    }
  }
  if (!exclusive && access_key != nullptr) copy_visa_string(key, access_key);
  return status;
}

ViStatus Library::unlock(ViSession vi) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  LockTransition transition;
  const ViStatus status = locks_.unlock(session->lock_owner, transition);
  if (status < VI_SUCCESS || !transition.last) return status;
  DeviceLockChange change;
  change.acquire = false;
  change.exclusive = transition.exclusive;
  const ViStatus device = with_link(
      vi, LockRule::kAnySession,
      [&](Session& s, const IoSettings& io) { return change_device_lock(*s.link, io, change); });
  return device < VI_SUCCESS ? device : status;
}

// ---- fork() ------------------------------------------------------------------
//
// The handle table and the lock registry are held across fork(), so the
// child never inherits them locked by a thread it does not have. In the
// child every session is the parent's: each call on one returns
// VI_ERROR_CONN_LOST at once, viClose frees the handle without a word to
// the device, and the parent's locks do not apply. Resource managers go on
// working, and sessions the child opens are its own.

void Library::before_fork() {
  objects_.mutex().lock();
  locks_.mutex().lock();
}

void Library::after_fork_in_parent() {
  locks_.mutex().unlock();
  objects_.mutex().unlock();
}

void Library::after_fork_in_child() {
  objects_.mark_inherited_locked();
  locks_.forget_all_locked();
  locks_.mutex().unlock();
  objects_.mutex().unlock();
}

Library& library() {
  // Never destroyed: a caller's static destructor may still close sessions.
  static Library* const instance = [] {
    auto* created = new Library(&open_link, find::platform_sources());
#ifndef _WIN32
    pthread_atfork([] { library().before_fork(); }, [] { library().after_fork_in_parent(); },
                   [] { library().after_fork_in_child(); });
#endif
    return created;
  }();
  return *instance;
}

}  // namespace visa
