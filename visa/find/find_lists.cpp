#include "visa/find/find_lists.h"

#include <algorithm>
#include <cstring>

namespace visa::find {

namespace {

void copy_name(const std::string& name, ViChar* out) {
  if (out == nullptr) return;
  const size_t length = std::min<size_t>(name.size(), VI_FIND_BUFLEN - 1);
  std::memcpy(out, name.data(), length);
  out[length] = '\0';
}

}  // namespace

ViStatus FindLists::find(ViSession rm, ViConstString expression, ViPFindList list,
                         ViPUInt32 count, ViChar* first) {
  if (list != nullptr) *list = VI_NULL;
  if (count != nullptr) *count = 0;
  if (expression == nullptr) return VI_ERROR_INV_EXPR;
  std::vector<std::string> names;
  // The search takes its time without the lock: other lists stay usable.
  switch (find_resources(expression, search_bounds_from_environment(), sources_, names)) {
    case SearchStatus::kInvalidExpression:
      return VI_ERROR_INV_EXPR;
    case SearchStatus::kNotFound:
      return VI_ERROR_RSRC_NFOUND;
    case SearchStatus::kFound:
      break;
  }
  copy_name(names.front(), first);
  if (count != nullptr) *count = static_cast<ViUInt32>(names.size());
  if (list == nullptr) return VI_SUCCESS;
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles are never reused while a list holds them.
  do {
    ++last_handle_;
    if (last_handle_ < kFirstHandle) last_handle_ = kFirstHandle + 1;
  } while (lists_.count(last_handle_) != 0);
  List& kept = lists_[last_handle_];
  kept.rm = rm;
  kept.names = std::move(names);
  kept.next = 1;
  *list = last_handle_;
  return VI_SUCCESS;
}

ViStatus FindLists::next(ViFindList list, ViChar* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lists_.find(list);
  if (found == lists_.end()) return VI_ERROR_INV_OBJECT;
  List& kept = found->second;
  if (kept.next >= kept.names.size()) return VI_ERROR_RSRC_NFOUND;
  copy_name(kept.names[kept.next++], name);
  return VI_SUCCESS;
}

bool FindLists::close(ViObject handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return lists_.erase(handle) != 0;
}

void FindLists::close_all_of(ViSession rm) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = lists_.begin(); it != lists_.end();) {
    it = it->second.rm == rm ? lists_.erase(it) : std::next(it);
  }
}

FindLists& find_lists() {
  static FindLists lists(platform_sources());
  return lists;
}

}  // namespace visa::find
