#include "scripted_visa_instrument.h"

#include <algorithm>
#include <cstring>

#include "run.h"
#include "run_state.h"

ScriptedVisaInstrument* ScriptedVisaInstrument::live = nullptr;

namespace {

ViStatus VISA_CALL FakeOpenDefaultRM(ViPSession vi) {
  return ScriptedVisaInstrument::live->OpenDefaultRM(vi);
}
ViStatus VISA_CALL FakeOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                            ViPSession vi) {
  return ScriptedVisaInstrument::live->Open(rm, name, mode, timeout, vi);
}
ViStatus VISA_CALL FakeSetAttribute(ViObject vi, ViAttr attribute, ViAttrState value) {
  return ScriptedVisaInstrument::live->SetAttribute(vi, attribute, value);
}
ViStatus VISA_CALL FakeWrite(ViSession vi, ViConstBuf buffer, ViUInt32 count, ViPUInt32 written) {
  return ScriptedVisaInstrument::live->Write(vi, buffer, count, written);
}
ViStatus VISA_CALL FakeRead(ViSession vi, ViBuf buffer, ViUInt32 count, ViPUInt32 delivered) {
  return ScriptedVisaInstrument::live->Read(vi, buffer, count, delivered);
}
ViStatus VISA_CALL FakeClose(ViObject vi) { return ScriptedVisaInstrument::live->Close(vi); }

// No search functions: a library of the reload only.
const VisaFunctions kFakeTable = {FakeOpenDefaultRM, FakeOpen, FakeSetAttribute, FakeWrite,
                                  FakeRead,          FakeClose, nullptr,          nullptr};

}  // namespace

ScriptedVisaInstrument::ScriptedVisaInstrument() : previous_(live) {
  live = this;
  UseVisaFunctions(&kFakeTable);
  UseDialogueClock(&ScriptedVisaInstrument::Now);
  ResetRunState();
}

ScriptedVisaInstrument::~ScriptedVisaInstrument() {
  live = previous_;
  if (live == nullptr) {
    UseVisaFunctions(nullptr);
    UseDialogueClock(nullptr);
  }
}

std::vector<std::string> ScriptedVisaInstrument::written() const {
  std::vector<std::string> texts;
  for (const VisaCall& call : calls_) {
    if (call.kind == VisaCall::kWrite) texts.push_back(call.text);
  }
  return texts;
}

std::vector<VisaCall::Kind> ScriptedVisaInstrument::kinds() const {
  std::vector<VisaCall::Kind> kinds;
  for (const VisaCall& call : calls_) kinds.push_back(call.kind);
  return kinds;
}

ViStatus ScriptedVisaInstrument::OpenDefaultRM(ViPSession vi) {
  calls_.emplace_back(VisaCall::kOpenDefaultRM);
  if (open_default_rm_status >= VI_SUCCESS) *vi = kResourceManager;
  return open_default_rm_status;
}

ViStatus ScriptedVisaInstrument::Open(ViSession rm, ViConstRsrc name, ViAccessMode mode,
                                      ViUInt32 timeout, ViPSession vi) {
  VisaCall call(VisaCall::kOpen, rm, name);
  call.count = timeout;
  call.value = mode;
  calls_.push_back(call);
  if (open_status < VI_SUCCESS) return open_status;
  *vi = kSession;
  session_open_ = true;
  return open_status;
}

ViStatus ScriptedVisaInstrument::SetAttribute(ViObject vi, ViAttr attribute, ViAttrState value) {
  VisaCall call(VisaCall::kSetAttribute, vi);
  call.attribute = attribute;
  call.value = value;
  calls_.push_back(call);
  if (set_attribute_status >= VI_SUCCESS && vi == kSession && attribute == VI_ATTR_TMO_VALUE) {
    timeout_ = std::chrono::milliseconds(value);
  }
  return set_attribute_status;
}

ViStatus ScriptedVisaInstrument::Write(ViSession vi, ViConstBuf buffer, ViUInt32 count,
                                       ViPUInt32 written) {
  const std::string text(reinterpret_cast<const char*>(buffer), count);
  VisaCall call(VisaCall::kWrite, vi, text);
  call.count = count;
  calls_.push_back(call);
  *written = 0;
  if (vi != kSession || !session_open_ || failing_writes.count(text)) return VI_ERROR_IO;
  last_write_ = text;
  // An unread reply stays in the output queue, where a later read would
  // still find it, until the next message arrives. Then, as IEEE 488.2
  // has it, the query counts as interrupted (a real instrument queues
  // -410 and sets the query error bit) and the queue is cleared.
  if (!pending_.empty()) {
    ++interrupted_queries_;
    pending_.clear();
  }
  auto script = replies_.find(text);
  if (script != replies_.end() && !script->second.empty()) {
    pending_ = script->second.front();
    if (script->second.size() > 1) script->second.pop_front();
  }
  *written = count;
  return VI_SUCCESS;
}

ViStatus ScriptedVisaInstrument::Read(ViSession vi, ViBuf buffer, ViUInt32 count,
                                      ViPUInt32 delivered) {
  VisaCall call(VisaCall::kRead, vi);
  call.count = count;
  calls_.push_back(call);
  *delivered = 0;
  if (reads_honour_timeout && read_duration > timeout_) {
    now_ += timeout_;
    return VI_ERROR_TMO;
  }
  now_ += read_duration;
  if (vi != kSession || !session_open_) return VI_ERROR_INV_OBJECT;
  if (failing_reads_after.count(last_write_)) {
    const size_t n = std::min<size_t>(count, failed_read_bytes.size());
    std::memcpy(buffer, failed_read_bytes.data(), n);
    *delivered = static_cast<ViUInt32>(n);
    pending_.clear();
    return VI_ERROR_TMO;
  }
  if (pending_.empty()) return VI_ERROR_TMO;
  const size_t n = std::min<size_t>(count, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  *delivered = static_cast<ViUInt32>(n);
  return pending_.empty() ? reply_end_status : VI_SUCCESS_MAX_CNT;
}

ViStatus ScriptedVisaInstrument::Close(ViObject vi) {
  calls_.emplace_back(VisaCall::kClose, vi);
  if (vi == kSession) session_open_ = false;
  return close_status;
}
