// Folder permissions that hold for the test's own thread even when it runs as root: root
// passes over a folder's mode through three capabilities, which this guard takes out of
// the calling thread's effective set for its lifetime (they stay permitted, so they come
// back at the end, and programs started meanwhile get them again as usual).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::testing {

class FolderModesApply {
 public:
  FolderModesApply() {
    if (::geteuid() != 0) {
      applies_ = true;
      return;
    }
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    applies_ = dropped_;
  }
  ~FolderModesApply() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  FolderModesApply(const FolderModesApply&) = delete;
  FolderModesApply& operator=(const FolderModesApply&) = delete;

  // False when the capabilities could not be set aside: the test then cannot show a
  // read-only folder and says so.
  bool applies() const { return applies_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool applies_ = false;
};

}  // namespace velmora::testing
