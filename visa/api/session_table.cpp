#include "visa/api/session_table.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "visa/links/resource_name.h"
#include "visa/links/transports.h"

namespace visa {

namespace {

constexpr ViAccessMode kKnownAccessModes = VI_EXCLUSIVE_LOCK | VI_SHARED_LOCK | VI_LOAD_CONFIG;
constexpr ViAttrState kMaxTermChar = 0xFF;

bool is_boolean(ViAttrState value) { return value == VI_TRUE || value == VI_FALSE; }

}  // namespace

struct SessionTable::Session {
  // 0 for a resource manager, else the manager the session was opened by.
  ViSession manager = 0;
  // Held for the whole of an I/O call and while closing.
  std::mutex io;
  std::unique_ptr<Link> link;  // null once closed
  // The VISA rules over the link, with what they keep between calls.
  std::unique_ptr<io::MessageIo> rules;
  // The I/O attributes, atomic so that setting one never waits for I/O in
  // progress; a new value applies from the next call.
  std::atomic<ViUInt32> timeout_ms{IoSettings().timeout_ms};
  std::atomic<bool> term_char_enabled{IoSettings().term_char_enabled};
  std::atomic<uint8_t> term_char{IoSettings().term_char};
  std::atomic<bool> send_end{IoSettings().send_end};

  bool is_manager() const { return manager == 0; }
};

SessionTable::SessionTable() = default;
SessionTable::~SessionTable() = default;

ViSession SessionTable::insert(std::shared_ptr<Session> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles are not reused soon, so that a stale handle rarely names a
  // newer session; 0 is VI_NULL and never a handle.
  do {
    ++last_handle_;
  } while (last_handle_ == 0 || sessions_.count(last_handle_) != 0);
  if (session->manager != 0 && sessions_.count(session->manager) == 0) return 0;
  sessions_.emplace(last_handle_, std::move(session));
  return last_handle_;
}

std::shared_ptr<SessionTable::Session> SessionTable::find(ViObject vi) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(vi);
  return found == sessions_.end() ? nullptr : found->second;
}

ViStatus SessionTable::open_default_rm(ViPSession vi) {
  if (vi == nullptr) return VI_ERROR_INV_PARAMETER;
  *vi = VI_NULL;
  std::shared_ptr<Session> manager(new (std::nothrow) Session);
  if (!manager) return VI_ERROR_ALLOC;
  *vi = insert(std::move(manager));
  return VI_SUCCESS;
}

bool SessionTable::is_resource_manager(ViSession vi) {
  const std::shared_ptr<Session> session = find(vi);
  return session && session->manager == 0;
}

ViStatus SessionTable::open(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                            ViPSession vi) {
  if (vi == nullptr) return VI_ERROR_INV_PARAMETER;
  *vi = VI_NULL;
  const std::shared_ptr<Session> manager = find(rm);
  if (!manager || !manager->is_manager()) return VI_ERROR_INV_OBJECT;
  if (name == nullptr) return VI_ERROR_INV_PARAMETER;
  // Locks are exclusive only; a configuration is never loaded.
  if ((mode & ~kKnownAccessModes) != 0 || (mode & VI_SHARED_LOCK) != 0) {
    return VI_ERROR_INV_ACC_MODE;
  }

  ResourceName resource;
  switch (parse_resource_name(name, resource)) {
    case ParseResult::kOk:
      break;
    case ParseResult::kMalformed:
      return VI_ERROR_INV_RSRC_NAME;
    case ParseResult::kOtherResource:
      return VI_ERROR_RSRC_NFOUND;
  }

  std::shared_ptr<Session> session(new (std::nothrow) Session);
  if (!session) return VI_ERROR_ALLOC;
  session->manager = rm;
  LinkOptions options;
  options.lock_device = (mode & VI_EXCLUSIVE_LOCK) != 0;
  options.lock_timeout_ms = timeout;
  const ViStatus status = open_link(resource, options, session->link);
  if (status != VI_SUCCESS) return status;
  session->rules.reset(new (std::nothrow) io::MessageIo(*session->link));
  if (!session->rules) {
    session->link->close();
    return VI_ERROR_ALLOC;
  }

  const ViSession handle = insert(session);
  if (handle == 0) {
    // The manager was closed while the link was being made.
    session->link->close();
    return VI_ERROR_INV_OBJECT;
  }
  *vi = handle;
  return VI_SUCCESS;
}

ViStatus SessionTable::set_attribute(ViObject vi, ViAttr attribute, ViAttrState value) {
  const std::shared_ptr<Session> session = find(vi);
  if (!session) return VI_ERROR_INV_OBJECT;
  if (session->is_manager()) return VI_ERROR_NSUP_ATTR;
  switch (attribute) {
    case VI_ATTR_TMO_VALUE:
      if (value > VI_TMO_INFINITE) return VI_ERROR_NSUP_ATTR_STATE;
      session->timeout_ms = static_cast<ViUInt32>(value);
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR:
      if (value > kMaxTermChar) return VI_ERROR_NSUP_ATTR_STATE;
      session->term_char = static_cast<uint8_t>(value);
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR_EN:
      if (!is_boolean(value)) return VI_ERROR_NSUP_ATTR_STATE;
      session->term_char_enabled = value == VI_TRUE;
      return VI_SUCCESS;
    case VI_ATTR_SEND_END_EN:
      if (!is_boolean(value)) return VI_ERROR_NSUP_ATTR_STATE;
      session->send_end = value == VI_TRUE;
      return VI_SUCCESS;
    default:
      return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus SessionTable::transfer(ViSession vi, bool has_buffer, ViUInt32 count,
                                ViPUInt32 ret_count, const Transfer& io) {
  if (ret_count != nullptr) *ret_count = 0;
  const std::shared_ptr<Session> session = find(vi);
  if (!session) return VI_ERROR_INV_OBJECT;
  if (session->is_manager()) return VI_ERROR_NSUP_OPER;
  if (!has_buffer && count != 0) return VI_ERROR_USER_BUF;
  std::lock_guard<std::mutex> lock(session->io);
  // Closed by another thread while this one waited for the session.
  if (!session->link) return VI_ERROR_INV_OBJECT;
  uint32_t done = 0;
  IoSettings settings;
  settings.timeout_ms = session->timeout_ms;
  settings.term_char_enabled = session->term_char_enabled;
  settings.term_char = session->term_char;
  settings.send_end = session->send_end;
  const ViStatus status = io(*session->rules, settings, done);
  if (ret_count != nullptr) *ret_count = done;
  return status;
}

ViStatus SessionTable::write(ViSession vi, ViConstBuf buffer, ViUInt32 count,
                             ViPUInt32 ret_count) {
  return transfer(vi, buffer != nullptr, count, ret_count,
                  [&](io::MessageIo& rules, const IoSettings& settings, uint32_t& done) {
                    return rules.write(buffer, count, settings, done);
                  });
}

ViStatus SessionTable::read(ViSession vi, ViBuf buffer, ViUInt32 count, ViPUInt32 ret_count) {
  return transfer(vi, buffer != nullptr, count, ret_count,
                  [&](io::MessageIo& rules, const IoSettings& settings, uint32_t& done) {
                    return rules.read(buffer, count, settings, done);
                  });
}

ViStatus SessionTable::close(ViObject vi) {
  if (vi == VI_NULL) return VI_WARN_NULL_OBJECT;
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(vi);
    if (found == sessions_.end()) return VI_ERROR_INV_OBJECT;
    if (found->second->is_manager()) {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->manager == vi) {
          closing.push_back(std::move(it->second));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    } else {
      closing.push_back(found->second);
    }
    sessions_.erase(vi);
  }
  // Links are destroyed outside the table's lock: a device that does not
  // answer holds up only this call.
  for (const auto& session : closing) {
    std::lock_guard<std::mutex> lock(session->io);
    if (session->link) session->link->close();
    session->rules.reset();
    session->link.reset();
  }
  return VI_SUCCESS;
}

SessionTable& sessions() {
  // Never destroyed: a caller's static destructor may still close sessions.
  static SessionTable* const table = new SessionTable;
  return *table;
}

}  // namespace visa
