#pragma once
// A shared library loaded into this process.

#include <memory>
#include <string>

namespace quorvel::platform {

class SharedLibrary {
 public:
  // Loads `name`: a path, or a bare file name that the system's loader looks
  // for on its search path. Every symbol is resolved at once. None when it
  // cannot be loaded, with the loader's reason in `error`.
  static std::unique_ptr<SharedLibrary> open(const std::string& name, std::string& error);

  // Unloads the library; nothing from it may be used afterwards.
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of the exported `symbol`; null when the library has none.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace quorvel::platform
