// The functions of Library that belong to events, asynchronous I/O and
// finding resources. Events and jobs are each session's SessionEvents
// (events.h); here the arguments are checked, event objects made for the
// handle table, and the link's service requests switched. Finding
// resources is the search of visa/find, its result a find list in the
// handle table.
#include "visa/api/library.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "visa/api/resource_info.h"

namespace visa {

namespace {

constexpr ViUInt16 kMechanisms = VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR;

bool is_enable_mechanism(ViUInt16 mechanism) {
  return mechanism == VI_QUEUE || mechanism == VI_HNDLR || mechanism == VI_SUSPEND_HNDLR ||
         mechanism == (VI_QUEUE | VI_HNDLR) || mechanism == (VI_QUEUE | VI_SUSPEND_HNDLR);
}

bool is_disable_mechanism(ViUInt16 mechanism) {
  return mechanism == VI_ALL_MECH || (mechanism != 0 && (mechanism & ~kMechanisms) == 0);
}

unsigned event_class_of(ViEventType type) {
  switch (type) {
    case VI_EVENT_SERVICE_REQ:
      return kServiceRequestEventClass;
    case VI_EVENT_IO_COMPLETION:
      return kIoCompletionEventClass;
    default:
      return kExceptionEventClass;
  }
}

}  // namespace

std::shared_ptr<SessionEvents> Library::make_events(Session& session) {
  EventHost host;
  host.open_event = [this](const EventData& data) -> ViEvent {
    std::shared_ptr<Event> event(new (std::nothrow) Event(event_class_of(data.type), data));
    return event ? objects_.insert(event) : VI_NULL;
  };
  host.close_event = [this](ViEvent event) { objects_.remove(event); };
  Session* const owner = &session;
  host.run_job = [this, owner](const AsyncJob& job, uint32_t& done) {
    return run_job(*owner, job, done);
  };
  return std::shared_ptr<SessionEvents>(new (std::nothrow)
                                            SessionEvents(std::move(host), session.values));
}

ViStatus Library::run_job(Session& session, const AsyncJob& job, uint32_t& done) {
  done = 0;
  if (!locks_.may_access(session.lock_owner)) return VI_ERROR_RSRC_LOCKED;
  std::lock_guard<std::mutex> io(session.io);
  if (session.closing || !session.link) return VI_ERROR_ABORT;
  const IoSettings settings = io_settings(session.values);
  const ViStatus status = job.read ? session.rules->read(job.buffer, job.count, settings, done)
                                   : session.rules->write(job.buffer, job.count, settings, done);
  if (status < VI_SUCCESS && session.closing) return VI_ERROR_ABORT;
  return status;
}

ViStatus Library::switch_service_requests(Session& session, bool on) {
  std::lock_guard<std::mutex> io(session.io);
  if (session.closing || !session.link) return on ? VI_ERROR_ABORT : VI_SUCCESS;
  const IoSettings settings = io_settings(session.values);
  return on ? session.link->enable_service_requests(*session.events, settings)
            : session.link->disable_service_requests(settings);
}

ViStatus Library::enable_event(ViSession vi, ViEventType type, ViUInt16 mechanism,
                               ViEventFilter context) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  EventKind kind;
  if (!event_kind_of(session->attribute_class, type, kind)) return VI_ERROR_INV_EVENT;
  if (!is_enable_mechanism(mechanism)) return VI_ERROR_INV_MECH;
  // Exceptions go to handlers only: the thread that erred is the one to know.
  if (kind == EventKind::kException && (mechanism & VI_QUEUE) != 0) return VI_ERROR_INV_MECH;
  if (context != VI_NULL) return VI_ERROR_INV_CONTEXT;
  Session* const raw = session.get();
  return session->events->enable(kind, mechanism,
                                 [this, raw](bool on) { return switch_service_requests(*raw, on); });
}

ViStatus Library::disable_event(ViSession vi, ViEventType type, ViUInt16 mechanism) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  const bool all = type == VI_ALL_ENABLED_EVENTS;
  EventKind kind = EventKind::kServiceRequest;
  if (!all && !event_kind_of(session->attribute_class, type, kind)) return VI_ERROR_INV_EVENT;
  if (!is_disable_mechanism(mechanism)) return VI_ERROR_INV_MECH;
  Session* const raw = session.get();
  return session->events->disable(
      all, kind, mechanism, [this, raw](bool on) { return switch_service_requests(*raw, on); });
}

ViStatus Library::discard_events(ViSession vi, ViEventType type, ViUInt16 mechanism) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  const bool all = type == VI_ALL_ENABLED_EVENTS;
  EventKind kind = EventKind::kServiceRequest;
  if (!all && !event_kind_of(session->attribute_class, type, kind)) return VI_ERROR_INV_EVENT;
  if (!is_disable_mechanism(mechanism)) return VI_ERROR_INV_MECH;
  return session->events->discard(all, kind, mechanism);
}

ViStatus Library::wait_on_event(ViSession vi, ViEventType type, ViUInt32 timeout,
                                ViPEventType out_type, ViPEvent out_event) {
  if (out_type != nullptr) *out_type = 0;
  if (out_event != nullptr) *out_event = VI_NULL;
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  const bool all = type == VI_ALL_ENABLED_EVENTS;
  EventKind kind = EventKind::kServiceRequest;
  if (!all && !event_kind_of(session->attribute_class, type, kind)) return VI_ERROR_INV_EVENT;
  EventData data;
  const ViStatus status = session->events->wait(all, kind, timeout, data);
  if (status < VI_SUCCESS) return status;
  if (out_type != nullptr) *out_type = data.type;
  // Without a place for it the event object is closed at once.
  if (out_event == nullptr) return status;
  std::shared_ptr<Event> event(new (std::nothrow) Event(event_class_of(data.type), data));
  if (!event) return VI_ERROR_ALLOC;
  event->owner = vi;
  const ViEvent handle = objects_.insert(event);
  // The session was closed meanwhile.
  if (handle == VI_NULL) return VI_ERROR_ABORT;
  *out_event = handle;
  return status;
}

ViStatus Library::install_handler(ViSession vi, ViEventType type, ViHndlr handler,
                                  ViAddr user_handle) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  EventKind kind;
  if (!event_kind_of(session->attribute_class, type, kind)) return VI_ERROR_INV_EVENT;
  if (handler == nullptr) return VI_ERROR_INV_HNDLR_REF;
  return session->events->install(type, handler, user_handle);
}

ViStatus Library::uninstall_handler(ViSession vi, ViEventType type, ViHndlr handler,
                                    ViAddr user_handle) {
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  EventKind kind;
  if (!event_kind_of(session->attribute_class, type, kind)) return VI_ERROR_INV_EVENT;
  return session->events->uninstall(type, handler, user_handle);
}

ViStatus Library::read_async(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPJobId job) {
  if (job != nullptr) *job = VI_NULL;
  if (buffer == nullptr && count != 0) return refuse(vi, VI_ERROR_USER_BUF);
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  AsyncJob started;
  started.read = true;
  started.buffer = buffer;
  started.count = count;
  const ViStatus status = session->events->submit(started);
  if (status == VI_SUCCESS && job != nullptr) *job = started.id;
  return status;
}

ViStatus Library::write_async(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPJobId job) {
  if (job != nullptr) *job = VI_NULL;
  if (buffer == nullptr && count != 0) return refuse(vi, VI_ERROR_USER_BUF);
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  AsyncJob started;
  started.read = false;
  // The caller keeps the buffer until the job ends; it is only read.
  started.buffer = const_cast<ViBuf>(buffer);
  started.count = count;
  const ViStatus status = session->events->submit(started);
  if (status == VI_SUCCESS && job != nullptr) *job = started.id;
  return status;
}

ViStatus Library::terminate(ViObject vi, ViUInt16 degree, ViJobId job) {
  if (degree != VI_NULL) return refuse(vi, VI_ERROR_INV_DEGREE);
  std::shared_ptr<Session> session;
  const ViStatus found = find_session(vi, session);
  if (found != VI_SUCCESS) return found;
  return session->events->terminate(job);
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
