/*
 * A thin dlopen/dlsym wrapper in which each SharedLibrary owns one loader handle, closed by its
 * destructor.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace quorvel::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::string& name, std::string& error) {
  // Clears any earlier loader error, so the message read on failure belongs to this dlopen.
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    error = e ? std::string(e) : name + ": cannot be loaded";
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::symbol(const char* name) const {
  dlerror();
  return dlsym(handle_, name);
}

}  // namespace quorvel::platform
