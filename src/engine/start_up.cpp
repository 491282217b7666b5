/*
 * Prepares the engine options at service start: the thread environment is set first, then the
 * native module lookup decides both the module handed on and the backend kind.
 */
#include "engine/start_up.h"

#include "runtime/hardware.h"
#include "runtime/native_module.h"

namespace quorvel::engine {

StartUp start_up(const std::string& edition) {
  runtime::hardware::set_thread_environment();
  StartUp out;
  runtime::NativeModuleLookup native = runtime::find_native_module();
  out.native_available = native.module != nullptr;
  out.native_error = native.error;
  // Stays null unless the lookup found a module.
  out.options.native_module = out.native_available ? native.module : nullptr;
  out.options.backend = runtime::hardware::default_backend(out.native_available);
  out.options.edition = edition;
  return out;
}

}  // namespace quorvel::engine
