// A scripted instrument behind the VISA function table. It answers queries
// from a script, fails calls on demand and records every call it was asked
// to make, so a test can check the exact dialogue. It also keeps the
// dialogue's clock, which moves only when a read takes time.
#ifndef MORVELT_TESTS_SCRIPTED_VISA_INSTRUMENT_H
#define MORVELT_TESTS_SCRIPTED_VISA_INSTRUMENT_H

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel.h"

struct VisaCall {
  enum Kind { kOpenDefaultRM, kOpen, kSetAttribute, kWrite, kRead, kClose };
  explicit VisaCall(Kind call_kind, ViSession call_session = VI_NULL, std::string call_text = "")
      : kind(call_kind), session(call_session), text(std::move(call_text)) {}

  Kind kind;
  ViSession session;
  std::string text;      // resource name (open) or bytes written (write)
  ViUInt32 count = 0;    // bytes asked for (read) or announced (write)
  ViAttr attribute = 0;  // set_attribute
  ViAttrState value = 0;
};

class ScriptedVisaInstrument {
 public:
  static constexpr ViSession kResourceManager = 0x1000;
  static constexpr ViSession kSession = 0x2000;

  ScriptedVisaInstrument();
  ~ScriptedVisaInstrument();

  // Replies for each query, used in turn; the last one repeats.
  void Answer(const std::string& query, std::deque<std::string> replies) {
    replies_[query] = std::move(replies);
  }

  // Failures on demand.
  ViStatus open_default_rm_status = VI_SUCCESS;
  ViStatus open_status = VI_SUCCESS;
  ViStatus set_attribute_status = VI_SUCCESS;
  ViStatus close_status = VI_SUCCESS;
  std::set<std::string> failing_writes;        // these writes fail
  std::set<std::string> failing_reads_after;   // the read after these queries fails
  // Bytes a failing read still delivers.
  std::string failed_read_bytes;
  // Status of a read that delivers the whole of what is pending; a library
  // may end a reply on a termination character instead of END.
  ViStatus reply_end_status = VI_SUCCESS;
  // How far every read moves the dialogue's clock.
  std::chrono::milliseconds read_duration{0};
  // A read slower than the session's timeout (VI_ATTR_TMO_VALUE) takes the
  // timeout and fails with VI_ERROR_TMO, delivering nothing, as a VISA
  // library's does. Off: every read takes read_duration, whatever the
  // timeout.
  bool reads_honour_timeout = false;

  const std::vector<VisaCall>& calls() const { return calls_; }
  // Messages that arrived while part of a reply was still unread.
  int interrupted_queries() const { return interrupted_queries_; }
  std::vector<std::string> written() const;
  std::vector<VisaCall::Kind> kinds() const;

  // The C entry points route to the newest live fake.
  static ScriptedVisaInstrument* live;
  static std::chrono::steady_clock::time_point Now() { return live->now_; }
  ViStatus OpenDefaultRM(ViPSession vi);
  ViStatus Open(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);
  ViStatus SetAttribute(ViObject vi, ViAttr attribute, ViAttrState value);
  ViStatus Write(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPUInt32 written);
  ViStatus Read(ViSession vi, ViBuf buffer, ViUInt32 count, ViPUInt32 delivered);
  ViStatus Close(ViObject vi);

 private:
  std::map<std::string, std::deque<std::string>> replies_;
  std::vector<VisaCall> calls_;
  std::string pending_;  // the output queue: what is left of the last reply
  int interrupted_queries_ = 0;
  std::chrono::steady_clock::time_point now_;
  // VI_ATTR_TMO_VALUE of the session; a VISA session starts with 2 s.
  std::chrono::milliseconds timeout_{2000};
  std::string last_write_;
  bool session_open_ = false;
  // Fakes nest: a test may run several runs, each with a fresh instrument.
  ScriptedVisaInstrument* previous_;
};

#endif
