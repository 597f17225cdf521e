#include "usermodel/loaded_modules.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace estimator {

namespace {

// The loader knows an object by the name it was opened under: a name
// /proc/self/fd/N must therefore stay bound to one file while that object
// is loaded, so each file is opened once, its descriptor kept while it is
// loaded (and for good if the loader keeps the object after the last
// dlclose). Invariant: every entry's descriptor is open and its handle
// loaded; guarded by the mutex.
struct LoadedFile {
  dev_t device;
  ino_t inode;
  int fd;
  void* handle;
  int users;
};

// Never destroyed: a module held in a static object may be given back
// while the program's statics are being destroyed.
std::mutex& loaded_mutex = *new std::mutex;
std::vector<LoadedFile>& loaded_files() {
  static std::vector<LoadedFile>& files = *new std::vector<LoadedFile>;
  return files;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void* load_module_file(int fd, std::string& problem) {
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    problem = "cannot read the model module";
    return nullptr;
  }
  const std::lock_guard<std::mutex> hold(loaded_mutex);
  for (LoadedFile& file : loaded_files()) {
    if (file.device == status.st_dev && file.inode == status.st_ino) {
      ::close(fd);
      ++file.users;
      return file.handle;
    }
  }
  void* handle = ::dlopen(fd_path(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    problem = why ? why : "unknown error";
    ::close(fd);
    return nullptr;
  }
  loaded_files().push_back({status.st_dev, status.st_ino, fd, handle, 1});
  return handle;
}

void unload_module_file(void* handle) {
  const std::lock_guard<std::mutex> hold(loaded_mutex);
  auto& files = loaded_files();
  for (auto file = files.begin(); file != files.end(); ++file) {
    if (file->handle != handle || --file->users > 0) continue;
    ::dlclose(handle);
    const std::string name = fd_path(file->fd);
    if (void* kept = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(kept);  // still loaded under this name: its descriptor stays
    } else {
      ::close(file->fd);
    }
    files.erase(file);
    return;
  }
}

}  // namespace estimator
