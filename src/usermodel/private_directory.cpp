#include "usermodel/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace estimator {

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedDescriptor::~OwnedDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool owned_by_root_or_us(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Why a directory on the way to the cache (or the cache itself, `last`)
// lets someone else change what we reach through it; empty when nothing.
std::string why_untrusted(const struct stat& status, bool last) {
  if (!S_ISDIR(status.st_mode)) return "is not a directory";
  const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (last) {
    if (status.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    if (others_write) return "may be written by others";
    return {};
  }
  if (!owned_by_root_or_us(status.st_uid)) {
    return "belongs to another user (uid " + std::to_string(status.st_uid) + ")";
  }
  // In a sticky directory no one but its owner (root or us) may rename or
  // remove what we own, so our entry in it cannot be swapped.
  if (others_write && (status.st_mode & S_ISVTX) == 0) return "may be written by others and is not sticky";
  return {};
}

std::deque<std::string> names_of(const std::filesystem::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) names.push_back(part.string());
  return names;
}

}  // namespace

OwnedDescriptor open_private_directory(const std::filesystem::path& directory, std::string& problem) {
  std::error_code failure;
  const std::filesystem::path absolute = std::filesystem::absolute(directory, failure);
  const std::string refused = "the module cache " + directory.string() + " is refused: ";
  if (failure) {
    problem = refused + failure.message();
    return {};
  }
  // 1. From the root, one name at a time, each relative to the descriptor
  //    of the directory checked before it: no name is looked up twice.
  OwnedDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::path reached = "/";
  std::deque<std::string> names = names_of(absolute);
  struct stat status;
  if (current.get() < 0 || ::fstat(current.get(), &status) != 0) {
    problem = refused + "/: " + std::strerror(errno);
    return {};
  }
  if (const std::string why = why_untrusted(status, names.empty()); !why.empty()) {
    problem = refused + "/ " + why;
    return {};
  }
  int links_followed = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name.empty() || name == ".") continue;
    const bool last = names.empty();
    const std::filesystem::path here = name == ".." ? reached.parent_path() : reached / name;
    // 2. A missing directory is made ours alone.
    struct stat entry;
    if (::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) ||
          ::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = "cannot create the module cache " + directory.string() + ": " + here.string() + ": " +
                  std::strerror(errno);
        return {};
      }
    }
    // 3. A link is followed only on the way and only when root or we made
    //    it; its target is walked the same way.
    if (S_ISLNK(entry.st_mode)) {
      if (last || !owned_by_root_or_us(entry.st_uid) || ++links_followed > 40) {
        problem = refused + here.string() + (last ? " is a symbolic link" : " is a symbolic link of another user's");
        return {};
      }
      char target[4096];
      const ssize_t length = ::readlinkat(current.get(), name.c_str(), target, sizeof target - 1);
      if (length <= 0) {
        problem = refused + here.string() + ": " + std::strerror(errno);
        return {};
      }
      const std::filesystem::path link_target(std::string(target, static_cast<size_t>(length)));
      std::deque<std::string> spliced = names_of(link_target);
      names.insert(names.begin(), spliced.begin(), spliced.end());
      if (link_target.is_absolute()) {
        current = OwnedDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        reached = "/";
      }
      continue;
    }
    // 4. Open it without following anything and check what was opened.
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    OwnedDescriptor next(::openat(current.get(), name.c_str(), flags));
    if (next.get() < 0 || ::fstat(next.get(), &status) != 0) {
      problem = refused + here.string() + ": " + std::strerror(errno);
      return {};
    }
    if (const std::string why = why_untrusted(status, last); !why.empty()) {
      problem = refused + here.string() + " " + why;
      return {};
    }
    current = std::move(next);
    reached = here;
  }
  return current;
}

void remove_entry_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int inside = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inside >= 0) {
    if (DIR* listing = ::fdopendir(inside)) {
      while (const dirent* item = ::readdir(listing)) {
        const std::string entry = item->d_name;
        if (entry != "." && entry != "..") remove_entry_at(::dirfd(listing), entry);
      }
      ::closedir(listing);  // closes `inside`
    } else {
      ::close(inside);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace estimator
