// The library behind the exported functions: one method per VISA function,
// over the handle table, the attribute table, the lock registry and the
// links. Every method may be called from several threads at once; each
// session's I/O is serialized by a lock of its own, so a slow device holds
// up only its own session, and viClose ends a session's pending wait.
#ifndef MORVELT_VISA_LIBRARY_H
#define MORVELT_VISA_LIBRARY_H

#include <functional>
#include <memory>

#include "visa/api/lock_registry.h"
#include "visa/api/objects.h"
#include "visa/api/session.h"
#include "visa/find/resource_search.h"
#include "visa/include/visa.h"
#include "visa/links/link.h"

namespace visa {

// Opens a link for a parsed resource name: the transport table
// (open_link), or a test's fake.
using LinkOpenerFunction = std::function<ViStatus(
    const ResourceName& name, const LinkOptions& options, std::unique_ptr<Link>& out)>;

class Library {
 public:
  // sources: what viFindRsrc searches (none by default).
  explicit Library(LinkOpenerFunction open_link, find::Sources sources = find::Sources());
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Resource manager.
  ViStatus open_default_rm(ViPSession vi);
  ViStatus open(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);
  ViStatus parse_resource(ViSession rm, ViConstRsrc name, ViPUInt16 interface_type,
                          ViPUInt16 interface_number, ViChar* resource_class,
                          ViChar* canonical_name, ViChar* alias);
  ViStatus find_resources(ViSession rm, ViConstString expression, ViPFindList find_list,
                          ViPUInt32 count, ViChar* description);
  ViStatus find_next(ViFindList find_list, ViChar* description);

  // Every object.
  ViStatus close(ViObject vi);
  ViStatus get_attribute(ViObject vi, ViAttr attribute, void* value);
  ViStatus set_attribute(ViObject vi, ViAttr attribute, ViAttrState value);
  ViStatus status_description(ViObject vi, ViStatus status, ViChar* description);
  ViStatus terminate(ViObject vi, ViUInt16 degree, ViJobId job);

  // Locks.
  ViStatus lock(ViSession vi, ViAccessMode type, ViUInt32 timeout, ViConstKeyId requested_key,
                ViChar* access_key);
  ViStatus unlock(ViSession vi);

  // Events.
  ViStatus enable_event(ViSession vi, ViEventType type, ViUInt16 mechanism, ViEventFilter context);
  ViStatus disable_event(ViSession vi, ViEventType type, ViUInt16 mechanism);
  ViStatus discard_events(ViSession vi, ViEventType type, ViUInt16 mechanism);
  ViStatus wait_on_event(ViSession vi, ViEventType type, ViUInt32 timeout, ViPEventType out_type,
                         ViPEvent out_event);
  ViStatus install_handler(ViSession vi, ViEventType type, ViHndlr handler, ViAddr user_handle);
  ViStatus uninstall_handler(ViSession vi, ViEventType type, ViHndlr handler, ViAddr user_handle);

  // I/O.
  ViStatus read(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus write(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus read_async(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPJobId job);
  ViStatus write_async(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPJobId job);
  ViStatus read_to_file(ViSession vi, ViConstString path, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus write_from_file(ViSession vi, ViConstString path, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus read_status_byte(ViSession vi, ViPUInt16 status);
  ViStatus clear(ViSession vi);
  ViStatus assert_trigger(ViSession vi, ViUInt16 protocol);
  ViStatus gpib_control_ren(ViSession vi, ViUInt16 mode);
  ViStatus set_buffer(ViSession vi, ViUInt16 mask, ViUInt32 size);
  ViStatus flush(ViSession vi, ViUInt16 mask);
  ViStatus buffered_read(ViSession vi, ViPBuf buffer, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus buffered_write(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPUInt32 ret_count);

  // fork(): the handlers that keep the child from inheriting a held lock.
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  // Whether an operation is one a lock held by another session refuses.
  enum class LockRule { kAnySession, kLockHolders };
  using Operation = std::function<ViStatus(Session& session, const IoSettings& io)>;
  using Transfer =
      std::function<ViStatus(Session& session, const IoSettings& io, uint32_t& transferred)>;

  // The instrument session behind vi: VI_ERROR_INV_OBJECT for none,
  // VI_ERROR_NSUP_OPER for another kind of object, VI_ERROR_CONN_LOST for
  // one this process inherited through fork().
  ViStatus find_session(ViObject vi, std::shared_ptr<Session>& out) const;
  // A call refused for its arguments: the handle's own failure first, else
  // reason.
  ViStatus refuse(ViObject vi, ViStatus reason) const;
  // The resource manager behind vi, with the same statuses.
  ViStatus find_manager(ViObject vi, std::shared_ptr<Object>& out) const;
  // Runs operation on the session's link under its I/O lock: the checks,
  // the lock rule, and VI_ERROR_ABORT when a viClose ended the wait.
  ViStatus with_link(ViSession vi, LockRule rule, const Operation& operation);
  // A read or write of a lock holder that reports its count: refused (a
  // status for the call's arguments, VI_SUCCESS for none) ends it before it
  // begins; *ret_count (where given) is what moved, also on failure.
  ViStatus counted_transfer(ViSession vi, ViPUInt32 ret_count, ViStatus refused,
                            const Transfer& transfer);
  // Ends a session removed from the table: its locks, its pending wait,
  // its link (bounded as the link's close is).
  void close_session(Session& session);
  void refresh_facts(Session& session);
  // The events object of a new session, its host this library.
  std::shared_ptr<SessionEvents> make_events(Session& session);
  // Carries out an asynchronous job on the session (the job runner's).
  ViStatus run_job(Session& session, const AsyncJob& job, uint32_t& done);
  // Switches the link's service requests for the session's events.
  ViStatus switch_service_requests(Session& session, bool on);
  // Drops the events of sessions closed by their own handlers once their
  // dispatchers have ended (joining them).
  void reap_closed_events();

  LinkOpenerFunction open_link_;
  find::Sources sources_;
  ObjectTable objects_;
  LockRegistry locks_;
  std::mutex closed_events_mutex_;
  std::vector<std::shared_ptr<SessionEvents>> closed_events_;  // guarded by it
};

// The library the exported functions use, with the transport table and
// this platform's search sources.
Library& library();

}  // namespace visa

#endif
