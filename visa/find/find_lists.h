// The find lists of viFindRsrc and viFindNext: the names one search found,
// handed out one at a time, under handles of their own that viClose
// recognises (closing a resource manager closes its find lists too).
#ifndef MORVELT_VISA_FIND_FIND_LISTS_H
#define MORVELT_VISA_FIND_FIND_LISTS_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "visa/api/visa_abi.h"
#include "visa/find/resource_search.h"

namespace visa::find {

class FindLists {
 public:
  // Find-list handles come from a range of their own, so that viClose can
  // tell them from sessions.
  static constexpr ViFindList kFirstHandle = 0x7F000000;

  explicit FindLists(Sources sources) : sources_(std::move(sources)) {}

  // viFindRsrc, once the session is known to be a resource manager.
  ViStatus find(ViSession rm, ViConstString expression, ViPFindList list, ViPUInt32 count,
                ViChar* first);
  // viFindNext.
  ViStatus next(ViFindList list, ViChar* name);
  // viClose of a find list: false when the handle is not one.
  bool close(ViObject handle);
  // Every find list of a resource manager that was closed.
  void close_all_of(ViSession rm);

 private:
  struct List {
    ViSession rm = 0;
    std::vector<std::string> names;
    size_t next = 0;
  };

  Sources sources_;
  std::mutex mutex_;
  std::map<ViFindList, List> lists_;
  ViFindList last_handle_ = kFirstHandle;
};

// The lists behind the exported functions, searching this platform's
// sources.
FindLists& find_lists();

}  // namespace visa::find

#endif
