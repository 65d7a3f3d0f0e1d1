#include "visa/api/events.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace visa {

namespace {

// The operation names VI_ATTR_OPER_NAME gives for a job's completion.
constexpr const char* kReadAsyncName = "viReadAsync";
constexpr const char* kWriteAsyncName = "viWriteAsync";

ViEventType type_of(EventKind kind) {
  switch (kind) {
    case EventKind::kServiceRequest:
      return VI_EVENT_SERVICE_REQ;
    case EventKind::kIoCompletion:
      return VI_EVENT_IO_COMPLETION;
    case EventKind::kException:
    case EventKind::kCount:
      break;
  }
  return VI_EVENT_EXCEPTION;
}

// Job ids are unique in the process, so that one session's id never names
// another's job; 0 (VI_NULL) is none. They start at a random value: a
// caller that keeps a table of ids (pyvisa keeps every read's buffer by
// its id) never mistakes a small number it made up for one of ours.
ViJobId first_job_id() {
  std::random_device random;
  return static_cast<ViJobId>(random());
}

ViJobId fresh_job_id() {
  static std::atomic<ViJobId> last{first_job_id()};
  ViJobId id = 0;
  do {
    id = ++last;
  } while (id == VI_NULL);
  return id;
}

// The dispatcher this thread is, if any.
thread_local const SessionEvents* current_dispatcher = nullptr;

}  // namespace

bool event_kind_of(unsigned attribute_class, ViEventType type, EventKind& kind) {
  switch (type) {
    case VI_EVENT_SERVICE_REQ:
      kind = EventKind::kServiceRequest;
      return attribute_class != kSocketClass && attribute_class != kSerialClass;
    case VI_EVENT_IO_COMPLETION:
      kind = EventKind::kIoCompletion;
      return true;
    case VI_EVENT_EXCEPTION:
      kind = EventKind::kException;
      return true;
    default:
      return false;
  }
}

SessionEvents::SessionEvents(EventHost host, const AttributeValues& values)
    : host_(std::move(host)), values_(values) {}

SessionEvents::~SessionEvents() {
  begin_close();
  finish_close();
}

size_t SessionEvents::max_queue_length() const {
  return static_cast<size_t>(values_.get(AttributeSlot::kMaxQueueLength));
}

bool SessionEvents::on_dispatcher() const { return current_dispatcher == this; }

bool SessionEvents::start_dispatcher_locked() {
  if (dispatcher_.running() || stop_dispatcher_) return true;
  dispatcher_ended_ = false;
  return dispatcher_.start([this] { dispatch_loop(); });
}

ViStatus SessionEvents::enable(EventKind kind, ViUInt16 mechanism, const SourceSwitch& source) {
  std::lock_guard<std::mutex> control(control_);
  bool was_enabled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return VI_ERROR_ABORT;
    const ViEventType type = type_of(kind);
    const bool wants_handler = (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0;
    if ((mechanism & VI_HNDLR) != 0 &&
        std::none_of(handlers_.begin(), handlers_.end(),
                     [type](const Installed& each) { return each.type == type; })) {
      return VI_ERROR_HNDLR_NINSTALLED;
    }
    const Enabled& now = enabled(kind);
    const HandlerMode mode = (mechanism & VI_HNDLR) != 0           ? HandlerMode::kOn
                             : (mechanism & VI_SUSPEND_HNDLR) != 0 ? HandlerMode::kSuspended
                                                                   : now.handler;
    if (((mechanism & VI_QUEUE) == 0 || now.queue) && (!wants_handler || now.handler == mode)) {
      return VI_SUCCESS_EVENT_EN;
    }
    if (mode == HandlerMode::kOn && !start_dispatcher_locked()) return VI_ERROR_SYSTEM_ERROR;
    was_enabled = now.any();
  }
  if (kind == EventKind::kServiceRequest && !was_enabled) {
    const ViStatus started = source(true);
    if (started < VI_SUCCESS) return started;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Enabled& now = enabled(kind);
  if ((mechanism & VI_QUEUE) != 0) now.queue = true;
  if ((mechanism & VI_HNDLR) != 0) {
    now.handler = HandlerMode::kOn;
    // What came while the handlers were suspended goes to them now.
    const ViEventType type = type_of(kind);
    for (auto it = suspended_.begin(); it != suspended_.end();) {
      if (it->type == type) {
        to_dispatch_.push_back(*it);
        it = suspended_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  } else if ((mechanism & VI_SUSPEND_HNDLR) != 0) {
    now.handler = HandlerMode::kSuspended;
  }
  ever_enabled_ = true;
  return VI_SUCCESS;
}

ViStatus SessionEvents::disable(bool all, EventKind kind, ViUInt16 mechanism,
                                const SourceSwitch& source) {
  std::lock_guard<std::mutex> control(control_);
  bool changed = false;
  bool service_requests_off = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t index = 0; index < static_cast<size_t>(EventKind::kCount); ++index) {
      const EventKind each = static_cast<EventKind>(index);
      if (!all && each != kind) continue;
      Enabled& now = enabled(each);
      const bool was = now.any();
      if ((mechanism & VI_QUEUE) != 0 && now.queue) {
        now.queue = false;
        changed = true;
      }
      if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0 && now.handler != HandlerMode::kOff) {
        now.handler = HandlerMode::kOff;
        changed = true;
        // Events held for suspended handlers go with the mechanism.
        const ViEventType type = type_of(each);
        suspended_.erase(std::remove_if(suspended_.begin(), suspended_.end(),
                                        [type](const EventData& e) { return e.type == type; }),
                         suspended_.end());
      }
      if (each == EventKind::kServiceRequest && was && !now.any()) service_requests_off = true;
    }
  }
  if (service_requests_off) source(false);
  return changed ? VI_SUCCESS : VI_SUCCESS_EVENT_DIS;
}

ViStatus SessionEvents::discard(bool all, EventKind kind, ViUInt16 mechanism) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ViEventType type = type_of(kind);
  const auto matches = [&](const EventData& e) { return all || e.type == type; };
  bool discarded = false;
  const auto drop = [&](std::deque<EventData>& events) {
    const auto kept = std::remove_if(events.begin(), events.end(), matches);
    discarded = discarded || kept != events.end();
    events.erase(kept, events.end());
  };
  if ((mechanism & VI_QUEUE) != 0) {
    drop(queue_);
    overflowed_ = false;
  }
  if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) != 0) drop(suspended_);
  return discarded ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus SessionEvents::wait(bool all, EventKind kind, ViUInt32 timeout_ms, EventData& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  const ViEventType type = type_of(kind);
  bool any_queued = false;
  for (const Enabled& each : enabled_) any_queued = any_queued || each.queue;
  if (all ? !any_queued : !enabled(kind).queue) return VI_ERROR_NENABLED;
  const auto matches = [&](const EventData& e) { return all || e.type == type; };
  const Deadline deadline = timeout_ms == VI_TMO_INFINITE
                                ? Deadline::never()
                                : Deadline::after(std::chrono::milliseconds(timeout_ms));
  for (;;) {
    if (closing_) return VI_ERROR_ABORT;
    const auto found = std::find_if(queue_.begin(), queue_.end(), matches);
    if (found != queue_.end()) {
      out = *found;
      queue_.erase(found);
      const bool overflowed = overflowed_;
      overflowed_ = false;
      if (overflowed) return VI_WARN_QUEUE_OVERFLOW;
      return std::any_of(queue_.begin(), queue_.end(), matches) ? VI_SUCCESS_QUEUE_NEMPTY
                                                                : VI_SUCCESS;
    }
    if (deadline.expired()) return VI_ERROR_TMO;
    if (deadline.limited()) {
      changed_.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms()));
    } else {
      changed_.wait(lock);
    }
  }
}

ViStatus SessionEvents::install(ViEventType type, ViHndlr handler, ViAddr user_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.push_back(Installed{type, handler, user_handle});
  return VI_SUCCESS;
}

ViStatus SessionEvents::uninstall(ViEventType type, ViHndlr handler, ViAddr user_handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto matches = [&](const Installed& each) {
    return each.type == type &&
           (handler == nullptr || (each.handler == handler && each.user_handle == user_handle));
  };
  const auto kept = std::remove_if(handlers_.begin(), handlers_.end(), matches);
  if (kept == handlers_.end()) return VI_ERROR_INV_HNDLR_REF;
  handlers_.erase(kept, handlers_.end());
  return VI_SUCCESS;
}

void SessionEvents::raise(const EventData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  EventKind kind = EventKind::kException;
  if (data.type == VI_EVENT_SERVICE_REQ) kind = EventKind::kServiceRequest;
  if (data.type == VI_EVENT_IO_COMPLETION) kind = EventKind::kIoCompletion;
  const Enabled& now = enabled(kind);
  const size_t limit = max_queue_length();
  if (now.queue && !closing_) {
    // A full queue keeps what it has; the next wait says one was lost.
    if (queue_.size() < limit) {
      queue_.push_back(data);
    } else {
      overflowed_ = true;
    }
  }
  if (now.handler == HandlerMode::kOn) {
    to_dispatch_.push_back(data);
  } else if (now.handler == HandlerMode::kSuspended && !closing_ && suspended_.size() < limit) {
    suspended_.push_back(data);
  }
  changed_.notify_all();
}

void SessionEvents::service_requested() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
  }
  EventData data;
  data.type = VI_EVENT_SERVICE_REQ;
  raise(data);
}

void SessionEvents::dispatch_loop() {
  current_dispatcher = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_dispatcher_ || !to_dispatch_.empty(); });
    // Stopping, the dispatcher still runs what it was given.
    if (to_dispatch_.empty()) break;
    const EventData data = to_dispatch_.front();
    to_dispatch_.pop_front();
    // The most recently installed handler first.
    std::vector<Installed> chain;
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
      if (it->type == data.type) chain.push_back(*it);
    }
    lock.unlock();
    for (const Installed& each : chain) {
      const ViEvent event = host_.open_event(data);
      const ViStatus status = each.handler(session_.load(), data.type, event, each.user_handle);
      if (event != VI_NULL) host_.close_event(event);
      if (status == VI_SUCCESS_NCHAIN) break;
    }
    lock.lock();
  }
  dispatcher_ended_ = true;
  changed_.notify_all();
  current_dispatcher = nullptr;
}

ViStatus SessionEvents::submit(AsyncJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return VI_ERROR_ABORT;
  if (!job_runner_.running() && !job_runner_.start([this] { run_jobs(); })) {
    return VI_ERROR_SYSTEM_ERROR;
  }
  job.id = fresh_job_id();
  jobs_.push_back(job);
  changed_.notify_all();
  return VI_SUCCESS;
}

ViStatus SessionEvents::terminate(ViJobId job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (job != VI_NULL && job == running_job_) {
    running_terminated_ = true;
    return VI_SUCCESS;
  }
  const auto found = std::find_if(jobs_.begin(), jobs_.end(),
                                  [job](const AsyncJob& each) { return each.id == job; });
  if (found == jobs_.end()) return VI_ERROR_INV_JOB_ID;
  EventData data;
  data.type = VI_EVENT_IO_COMPLETION;
  data.status = VI_ERROR_ABORT;
  data.job_id = found->id;
  data.buffer = found->buffer;
  data.operation_name = found->read ? kReadAsyncName : kWriteAsyncName;
  jobs_.erase(found);
  lock.unlock();
  raise(data);
  return VI_SUCCESS;
}

void SessionEvents::run_jobs() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_jobs_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    const AsyncJob job = jobs_.front();
    jobs_.pop_front();
    EventData data;
    data.type = VI_EVENT_IO_COMPLETION;
    data.job_id = job.id;
    data.buffer = job.buffer;
    data.operation_name = job.read ? kReadAsyncName : kWriteAsyncName;
    uint32_t done = 0;
    if (closing_) {
      data.status = VI_ERROR_ABORT;
    } else {
      running_job_ = job.id;
      running_terminated_ = false;
      lock.unlock();
      data.status = host_.run_job(job, done);
      lock.lock();
      running_job_ = VI_NULL;
      if (running_terminated_ || closing_) data.status = VI_ERROR_ABORT;
    }
    data.ret_count = done;
    lock.unlock();
    raise(data);
    lock.lock();
  }
}

void SessionEvents::begin_close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  changed_.notify_all();
}

void SessionEvents::finish_close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_jobs_ = true;
    changed_.notify_all();
  }
  job_runner_.join();
  if (on_dispatcher()) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_dispatcher_ = true;
    changed_.notify_all();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_dispatcher_ = true;
    changed_.notify_all();
    const bool ended = changed_.wait_for(lock, kHandlerCloseWait, [this] {
      return !dispatcher_.running() || dispatcher_ended_;
    });
    // A handler still running: it is left to end on its own.
    if (!ended) return;
  }
  dispatcher_.join();
}

bool SessionEvents::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dispatcher_.running() || dispatcher_ended_;
}

}  // namespace visa
