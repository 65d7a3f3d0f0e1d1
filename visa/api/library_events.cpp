// The functions of Library that belong to events, asynchronous I/O and
// finding resources. Until events and asynchronous I/O are there, each
// checks its arguments and returns the standard's status for what cannot
// happen yet: no session raises an event, no job runs. Finding resources
// is the search of visa/find, its result a find list in the handle table.
#include "visa/api/library.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "visa/api/resource_info.h"

namespace visa {

namespace {

constexpr ViUInt16 kMechanisms = VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR;

// The event types the standard defines for each class of ours.
bool defines_event(unsigned attribute_class, ViEventType type) {
  switch (type) {
    case VI_EVENT_IO_COMPLETION:
    case VI_EVENT_EXCEPTION:
      return true;
    case VI_EVENT_SERVICE_REQ:
      // A raw socket and a serial line have no service request.
      return attribute_class != kSocketClass && attribute_class != kSerialClass;
    default:
      return false;
  }
}

bool is_enable_mechanism(ViUInt16 mechanism) {
  return mechanism == VI_QUEUE || mechanism == VI_HNDLR || mechanism == VI_SUSPEND_HNDLR ||
         mechanism == (VI_QUEUE | VI_HNDLR) || mechanism == (VI_QUEUE | VI_SUSPEND_HNDLR);
}

bool is_disable_mechanism(ViUInt16 mechanism) {
  return mechanism == VI_ALL_MECH || (mechanism != 0 && (mechanism & ~kMechanisms) == 0);
}

}  // namespace

ViStatus Library::enable_event(ViSession vi, ViEventType type, ViUInt16 mechanism,
                               ViEventFilter context) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (!is_enable_mechanism(mechanism)) return VI_ERROR_INV_MECH;
  if (context != VI_NULL) return VI_ERROR_INV_CONTEXT;
  // No session raises an event yet.
  (void)type;
  return VI_ERROR_INV_EVENT;
}

ViStatus Library::disable_event(ViSession vi, ViEventType type, ViUInt16 mechanism) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (type != VI_ALL_ENABLED_EVENTS && !defines_event(session->attribute_class, type)) {
    return VI_ERROR_INV_EVENT;
  }
  if (!is_disable_mechanism(mechanism)) return VI_ERROR_INV_MECH;
  return VI_SUCCESS_EVENT_DIS;
}

ViStatus Library::discard_events(ViSession vi, ViEventType type, ViUInt16 mechanism) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (type != VI_ALL_ENABLED_EVENTS && !defines_event(session->attribute_class, type)) {
    return VI_ERROR_INV_EVENT;
  }
  if (!is_disable_mechanism(mechanism)) return VI_ERROR_INV_MECH;
  return VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus Library::wait_on_event(ViSession vi, ViEventType type, ViUInt32, ViPEventType out_type,
                                ViPEvent out_event) {
  if (out_type != nullptr) *out_type = 0;
  if (out_event != nullptr) *out_event = VI_NULL;
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (type != VI_ALL_ENABLED_EVENTS && !defines_event(session->attribute_class, type)) {
    return VI_ERROR_INV_EVENT;
  }
  return VI_ERROR_NENABLED;
}

ViStatus Library::install_handler(ViSession vi, ViEventType type, ViHndlr handler,
                                  ViAddr user_handle) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (!defines_event(session->attribute_class, type)) return VI_ERROR_INV_EVENT;
  if (handler == nullptr) return VI_ERROR_INV_HNDLR_REF;
  std::lock_guard<std::mutex> lock(session->handlers_mutex);
  session->handlers.push_back(InstalledHandler{type, handler, user_handle});
  return VI_SUCCESS;
}

ViStatus Library::uninstall_handler(ViSession vi, ViEventType type, ViHndlr handler,
                                    ViAddr user_handle) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  if (!defines_event(session->attribute_class, type)) return VI_ERROR_INV_EVENT;
  std::lock_guard<std::mutex> lock(session->handlers_mutex);
  std::vector<InstalledHandler>& handlers = session->handlers;
  // VI_ANY_HNDLR: every handler of the type, whatever its user handle.
  const auto matches = [&](const InstalledHandler& installed) {
    return installed.event_type == type &&
           (handler == nullptr ||
            (installed.handler == handler && installed.user_handle == user_handle));
  };
  const auto kept = std::remove_if(handlers.begin(), handlers.end(), matches);
  if (kept == handlers.end()) return VI_ERROR_INV_HNDLR_REF;
  handlers.erase(kept, handlers.end());
  return VI_SUCCESS;
}

ViStatus Library::read_async(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPJobId job) {
  if (job != nullptr) *job = VI_NULL;
  if (buffer == nullptr && count != 0) return refuse(vi, VI_ERROR_USER_BUF);
  // An asynchronous job reports through an event, which no session raises
  // yet.
  return refuse(vi, VI_ERROR_NSUP_OPER);
}

ViStatus Library::write_async(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPJobId job) {
  if (job != nullptr) *job = VI_NULL;
  if (buffer == nullptr && count != 0) return refuse(vi, VI_ERROR_USER_BUF);
  return refuse(vi, VI_ERROR_NSUP_OPER);
}

ViStatus Library::terminate(ViObject vi, ViUInt16 degree, ViJobId) {
  if (degree != VI_NULL) return refuse(vi, VI_ERROR_INV_DEGREE);
  // No job runs.
  return refuse(vi, VI_ERROR_INV_JOB_ID);
}

ViStatus Library::find_resources(ViSession rm, ViConstString expression, ViPFindList find_list,
                                 ViPUInt32 count, ViChar* description) {
  if (find_list != nullptr) *find_list = VI_NULL;
  if (count != nullptr) *count = 0;
  if (description != nullptr) description[0] = '\0';
  std::shared_ptr<Object> manager;
  const ViStatus found = find_manager(rm, manager);
  if (found != VI_SUCCESS) return found;
  if (expression == nullptr) return VI_ERROR_INV_EXPR;
  std::vector<std::string> names;
  // The search takes its time outside every lock: other calls go on.
  switch (find::find_resources(expression, find::search_bounds_from_environment(), sources_,
                               names)) {
    case find::SearchStatus::kInvalidExpression:
      return VI_ERROR_INV_EXPR;
    case find::SearchStatus::kNotFound:
      return VI_ERROR_RSRC_NFOUND;
    case find::SearchStatus::kFound:
      break;
  }
  if (description != nullptr) copy_visa_string(names.front(), description);
  if (count != nullptr) *count = static_cast<ViUInt32>(names.size());
  if (find_list == nullptr) return VI_SUCCESS;
  std::shared_ptr<FindList> list(new (std::nothrow) FindList(std::move(names)));
  if (!list) return VI_ERROR_ALLOC;
  list->owner = rm;
  const ViFindList handle = objects_.insert(list);
  // The manager was closed during the search.
  if (handle == VI_NULL) return VI_ERROR_INV_OBJECT;
  *find_list = handle;
  return VI_SUCCESS;
}

ViStatus Library::find_next(ViFindList find_list, ViChar* description) {
  if (description != nullptr) description[0] = '\0';
  const std::shared_ptr<Object> object = objects_.find(find_list);
  if (!object) return VI_ERROR_INV_OBJECT;
  if (object->kind != ObjectKind::kFindList) return VI_ERROR_NSUP_OPER;
  FindList& list = static_cast<FindList&>(*object);
  std::lock_guard<std::mutex> lock(list.mutex);
  if (list.next >= list.names.size()) return VI_ERROR_RSRC_NFOUND;
  if (description != nullptr) copy_visa_string(list.names[list.next], description);
  ++list.next;
  return VI_SUCCESS;
}

}  // namespace visa
