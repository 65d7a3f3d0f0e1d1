// The event model of one session: which events are enabled for which
// mechanism (the queue, handlers, suspended handlers), the queue that
// viWaitOnEvent takes from, the handlers and the thread that runs them, and
// the asynchronous I/O jobs whose ends are VI_EVENT_IO_COMPLETION events.
// Service requests come in through the link's listener (link.h), which is
// this object.
//
// Threads: a session has at most two of its own, each started when first
// needed and joined by close(): the dispatcher, which runs the handlers one
// at a time with no lock of ours held (so a handler may call any VISA
// function, on its own session too), and the job runner, which carries out
// viReadAsync and viWriteAsync in order. close() from a handler (the
// session closing itself) cannot join the dispatcher it runs on: the
// dispatcher then ends as soon as the handler returns, and finished() tells
// the library when it may be joined.
#ifndef MORVELT_VISA_EVENTS_H
#define MORVELT_VISA_EVENTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "visa/api/attributes.h"
#include "visa/include/visa.h"
#include "visa/links/link.h"
#include "visa/net/deadline.h"
#include "visa/net/worker_thread.h"

namespace visa {

// What one occurrence of an event carries: its event object's attributes.
struct EventData {
  ViEventType type = 0;
  // VI_EVENT_IO_COMPLETION only.
  ViStatus status = VI_SUCCESS;
  ViJobId job_id = VI_NULL;
  ViBuf buffer = nullptr;
  uint64_t ret_count = 0;
  const char* operation_name = "";
};

// The event types our sessions know, with what each allows.
enum class EventKind { kServiceRequest, kIoCompletion, kException, kCount };
// False for a type the standard does not define for the class
// (VI_EVENT_SERVICE_REQ on a TCPIP SOCKET session).
bool event_kind_of(unsigned attribute_class, ViEventType type, EventKind& kind);

// An asynchronous read or write, as viReadAsync and viWriteAsync start it.
struct AsyncJob {
  ViJobId id = VI_NULL;
  bool read = true;
  ViBuf buffer = nullptr;  // the caller's, which it keeps until the job ends
  uint32_t count = 0;
};

// What the events of a session need of the library.
struct EventHost {
  // An event object for a handler: a handle in the library's table, or
  // VI_NULL when none can be made (the handler then gets VI_NULL).
  std::function<ViEvent(const EventData& data)> open_event;
  std::function<void(ViEvent event)> close_event;
  // Carries out a job on the session; a status as viRead/viWrite give, and
  // VI_ERROR_ABORT when the session closed under it.
  std::function<ViStatus(const AsyncJob& job, uint32_t& done)> run_job;
};

// How long viClose waits for a handler of its session that is running: a
// handler that never returns must not hold the close, nor the close of its
// resource manager, for good.
constexpr std::chrono::milliseconds kHandlerCloseWait{1000};

class SessionEvents : public ServiceRequestListener {
 public:
  // values: the session's attributes (VI_ATTR_MAX_QUEUE_LENGTH).
  SessionEvents(EventHost host, const AttributeValues& values);
  ~SessionEvents() override;
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // The link's source of service requests: switched on when
  // VI_EVENT_SERVICE_REQ is first enabled by a mechanism, off when by none.
  using SourceSwitch = std::function<ViStatus(bool on)>;

  // viEnableEvent, viDisableEvent, viDiscardEvents; arguments checked by the
  // caller (kind known, mechanism well-formed).
  ViStatus enable(EventKind kind, ViUInt16 mechanism, const SourceSwitch& source);
  // all: VI_ALL_ENABLED_EVENTS.
  ViStatus disable(bool all, EventKind kind, ViUInt16 mechanism, const SourceSwitch& source);
  ViStatus discard(bool all, EventKind kind, ViUInt16 mechanism);
  // viWaitOnEvent: the next queued event of kind (any enabled one with all)
  // within timeout_ms (VI_TMO_IMMEDIATE, VI_TMO_INFINITE); VI_ERROR_ABORT
  // when the session closes meanwhile.
  ViStatus wait(bool all, EventKind kind, ViUInt32 timeout_ms, EventData& out);

  ViStatus install(ViEventType type, ViHndlr handler, ViAddr user_handle);
  // handler VI_ANY_HNDLR (null): every handler of the type.
  ViStatus uninstall(ViEventType type, ViHndlr handler, ViAddr user_handle);

  // Queues a job; its id comes back in job.id. VI_ERROR_ABORT once closing.
  ViStatus submit(AsyncJob& job);
  // viTerminate: a job not yet started ends at once with VI_ERROR_ABORT;
  // the one running ends with it when its I/O returns.
  // VI_ERROR_INV_JOB_ID for a job that is not this session's or has ended.
  ViStatus terminate(ViJobId job);

  // The session's handle, given to the handlers; known once the session is
  // in the handle table.
  void set_handle(ViSession session) { session_ = session; }

  // Whether an event was ever enabled (VI_ATTR_MAX_QUEUE_LENGTH is then
  // fixed).
  bool ever_enabled() const { return ever_enabled_; }

  // Closing, in two steps around ending the link's pending I/O: begin_close
  // refuses new jobs, wakes every viWaitOnEvent (VI_ERROR_ABORT), stops
  // taking service requests; finish_close ends the jobs (each reported to
  // the handlers, VI_ERROR_ABORT for those not run), lets the dispatcher
  // run what it has and joins both threads. The dispatcher is not joined
  // when called on it, nor when a handler is still running after
  // kHandlerCloseWait: the close stays bounded, and the dispatcher ends
  // when that handler returns (finished() then says so).
  void begin_close();
  void finish_close();
  // The dispatcher has ended (or never ran): the object may go.
  bool finished();

  // ServiceRequestListener: from the link's thread.
  void service_requested() override;

  // Whether this thread is this session's dispatcher.
  bool on_dispatcher() const;

 private:
  enum class HandlerMode { kOff, kOn, kSuspended };
  struct Enabled {
    bool queue = false;
    HandlerMode handler = HandlerMode::kOff;
    bool any() const { return queue || handler != HandlerMode::kOff; }
  };
  struct Installed {
    ViEventType type;
    ViHndlr handler;
    ViAddr user_handle;
  };

  // Hands an event to the mechanisms enabled for it.
  void raise(const EventData& data);
  void dispatch_loop();
  void run_jobs();
  bool start_dispatcher_locked();
  size_t max_queue_length() const;
  Enabled& enabled(EventKind kind) { return enabled_[static_cast<size_t>(kind)]; }

  EventHost host_;
  const AttributeValues& values_;
  std::atomic<ViSession> session_{VI_NULL};

  // Enable and disable one at a time, the source switched outside mutex_.
  std::mutex control_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Enabled enabled_[static_cast<size_t>(EventKind::kCount)];  // guarded by mutex_
  std::deque<EventData> queue_;                               // guarded by mutex_
  bool overflowed_ = false;  // the queue dropped an event since the last wait
  std::deque<EventData> suspended_;  // for the handlers, while suspended
  std::deque<EventData> to_dispatch_;
  std::vector<Installed> handlers_;  // in the order installed
  std::deque<AsyncJob> jobs_;
  ViJobId running_job_ = VI_NULL;
  bool running_terminated_ = false;
  bool closing_ = false;
  bool stop_dispatcher_ = false;
  bool stop_jobs_ = false;
  bool dispatcher_ended_ = false;
  std::atomic<bool> ever_enabled_{false};

  WorkerThread dispatcher_;
  WorkerThread job_runner_;
};

}  // namespace visa

#endif
