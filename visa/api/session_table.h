// The VISA sessions: resource managers and the instrument sessions opened
// through them, known to callers by handle only. The table is guarded by a
// mutex; each session's I/O by one of its own, so that a slow device holds
// up only its own session.
#ifndef MORVELT_VISA_SESSION_TABLE_H
#define MORVELT_VISA_SESSION_TABLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "visa/io/message_io.h"
#include "visa/links/link.h"
#include "visa/api/visa_abi.h"

namespace visa {


class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  ViStatus open_default_rm(ViPSession vi);
  ViStatus open(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                ViPSession vi);
  ViStatus set_attribute(ViObject vi, ViAttr attribute, ViAttrState value);
  ViStatus write(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus read(ViSession vi, ViBuf buffer, ViUInt32 count, ViPUInt32 ret_count);
  ViStatus close(ViObject vi);
  // Whether vi is an open resource manager session.
  bool is_resource_manager(ViSession vi);

 private:
  struct Session;
  using Transfer =
      std::function<ViStatus(io::MessageIo& rules, const IoSettings& io, uint32_t& done)>;

  // The checks and locking common to viWrite and viRead around io.
  ViStatus transfer(ViSession vi, bool has_buffer, ViUInt32 count, ViPUInt32 ret_count,
                    const Transfer& io);

  // Stores session under a new handle; 0 when memory ran out.
  ViSession insert(std::shared_ptr<Session> session);
  std::shared_ptr<Session> find(ViObject vi);

  std::mutex mutex_;
  std::map<ViSession, std::shared_ptr<Session>> sessions_;
  ViSession last_handle_ = 0;
};

// The table behind the exported functions.
SessionTable& sessions();

}  // namespace visa

#endif
