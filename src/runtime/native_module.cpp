/*
 * Finds the native engine shared library, fetches its function table through the exported entry
 * point and checks the table before wrapping it in a NativeModule. The candidates are tried in
 * order, and the first that passes is returned. The reason for each refusal is collected so that a
 * failed lookup reports all of them.
 */
#include "runtime/native_module.h"

#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace quorvel::runtime {

namespace {

constexpr const char* LIBRARY_NAME = "libquorvel_inference.so";
constexpr const char* ENTRY_POINT = "quorvel_inference_api";

}  // namespace

NativeModule::~NativeModule() = default;

NativeModuleLookup find_native_module(const std::filesystem::path& program_dir) {
  std::vector<std::string> candidates;
  if (!program_dir.empty()) {
    // The build folder is a sibling of program_dir: for /opt/q/bin this gives
    // /opt/q/build/libquorvel_inference.so. The error_code overload keeps a filesystem error from
    // throwing.
    std::filesystem::path beside = program_dir.parent_path() / "build" / LIBRARY_NAME;
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) candidates.push_back(beside.string());
  }
  // A bare name makes the loader search LD_LIBRARY_PATH, the cache and the
  // system folders.
  candidates.push_back(LIBRARY_NAME);

  std::string errors;
  for (const std::string& candidate : candidates) {
    std::string error;
    std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::open(candidate, error);
    if (!library) {
      if (!errors.empty()) errors += "; ";
      errors += error;
      continue;
    }
    auto entry = reinterpret_cast<QuorvelNativeApiFn>(library->symbol(ENTRY_POINT));
    const QuorvelNativeApi* api = entry ? entry() : nullptr;
    std::string problem;
    if (!entry) {
      problem = candidate + ": does not export " + ENTRY_POINT;
    } else if (!api) {
      problem = candidate + ": " + ENTRY_POINT + " returned no table";
    } else if (api->abi_version != QUORVEL_NATIVE_ABI) {
      problem = candidate + ": table version " + std::to_string(api->abi_version) + ", this program needs " +
                std::to_string(QUORVEL_NATIVE_ABI);
    } else if (!api->engine_create || !api->engine_free || !api->load_model || !api->generate_stream ||
               !api->generate) {
      problem = candidate + ": incomplete function table";
    }
    if (problem.empty()) {
      NativeModuleLookup found;
      // The library moves into the module together with the table that points into it; after a
      // refusal, the library object is destroyed at the end of the iteration.
      found.module = std::shared_ptr<const NativeModule>(new NativeModule(std::move(library), api));
      return found;
    }
    if (!errors.empty()) errors += "; ";
    errors += problem;
  }
  return NativeModuleLookup{nullptr, errors};
}

NativeModuleLookup find_native_module() {
  std::filesystem::path exe = platform::executable_path();
  // An unknown executable path skips the candidate beside the program, leaving only the system
  // search.
  return find_native_module(exe.empty() ? std::filesystem::path() : exe.parent_path());
}

}  // namespace quorvel::runtime
