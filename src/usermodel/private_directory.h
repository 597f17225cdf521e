#pragma once

#include <filesystem>
#include <string>

namespace estimator {

// A directory descriptor closed on destruction; -1 when empty. Not shared
// between threads while it changes.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `directory` (made absolute against the working directory; created
// 0700 with its missing parents) that only the effective user controls: it
// is reached from / one name at a time through descriptors, every directory
// on the way is owned by root or the user and writable by no one else unless
// sticky, a symbolic link on the way is followed only when root or the user
// owns it, and the directory itself is the user's, writable by no one else,
// and no symbolic link. Returns an empty handle with one line in `problem`
// naming the directory at fault and why.
OwnedDescriptor open_private_directory(const std::filesystem::path& directory, std::string& problem);

// Removes `name` in `parent` and, when it is a directory, what it holds
// (one process's temporaries: no symbolic link is followed). Best effort.
void remove_entry_at(int parent, const std::string& name);

}  // namespace estimator
