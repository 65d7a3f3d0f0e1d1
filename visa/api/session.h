// The objects callers know by handle: resource managers, instrument
// sessions, and (for the issues that add them) find lists and events.
#ifndef MORVELT_VISA_SESSION_H
#define MORVELT_VISA_SESSION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "visa/api/attributes.h"
#include "visa/api/events.h"
#include "visa/api/lock_registry.h"
#include "visa/api/resource_info.h"
#include "visa/include/visa.h"
#include "visa/io/formatted_buffers.h"
#include "visa/io/message_io.h"
#include "visa/links/link.h"

namespace visa {

enum class ObjectKind { kResourceManager, kSession, kFindList, kEvent };

struct Object {
  Object(ObjectKind kind, unsigned attribute_class)
      : kind(kind), attribute_class(attribute_class) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const ObjectKind kind;
  const unsigned attribute_class;  // one AttributeClass bit; 0 for no attributes
  ViObject handle = VI_NULL;
  // The object this one belongs to and closes with: a session's or find
  // list's resource manager, an event's session; VI_NULL for a manager.
  ViObject owner = VI_NULL;
  AttributeValues values;
  // In a child process after fork(): the object belongs to the parent.
  std::atomic<bool> inherited{false};
};

// What one viFindRsrc found: viFindNext hands out the names after the
// first, in order.
struct FindList : Object {
  explicit FindList(std::vector<std::string> names)
      : Object(ObjectKind::kFindList, 0), names(std::move(names)) {}

  std::mutex mutex;
  const std::vector<std::string> names;
  size_t next = 1;  // guarded by mutex
};

// An event object: what viWaitOnEvent hands out, or a handler is given.
struct Event : Object {
  Event(unsigned attribute_class, const EventData& data) : Object(ObjectKind::kEvent, attribute_class), data(data) {}
  const EventData data;
};

struct Session : Object {
  Session(unsigned attribute_class, ResourceInfo resource, LockRegistry& registry)
      : Object(ObjectKind::kSession, attribute_class),
        resource(std::move(resource)),
        registry(registry) {
    lock_owner.resource = this->resource.lock_key;
  }

  const ResourceInfo resource;
  LockRegistry& registry;
  LockOwner lock_owner;  // guarded by registry

  // Held for the whole of an I/O call, while the link closes, and while
  // an attribute the link keeps is read or set (readers included, hence
  // mutable).
  mutable std::mutex io;
  std::unique_ptr<Link> link;  // guarded by io; null once closed
  // The VISA rules over the link, with what they keep between calls;
  // guarded by io, null once closed.
  std::unique_ptr<io::MessageIo> rules;
  // The formatted-I/O buffers over the rules; guarded by io, null once
  // closed.
  std::unique_ptr<io::FormattedBuffers> buffers;
  // Set when viClose (of the session or its manager) has begun: an I/O call
  // then in progress ends with VI_ERROR_ABORT.
  std::atomic<bool> closing{false};

  // The link's facts as of opening or the last device clear.
  mutable std::mutex facts_mutex;
  LinkFacts facts;

  // Its events, handlers and asynchronous jobs; set before the session is
  // in the handle table. Shared: a session closed by one of its own
  // handlers leaves it to the library until its dispatcher has ended.
  std::shared_ptr<SessionEvents> events;

  LinkFacts current_facts() const {
    std::lock_guard<std::mutex> lock(facts_mutex);
    return facts;
  }
};

}  // namespace visa

#endif
