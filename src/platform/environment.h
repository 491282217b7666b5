#pragma once
// The process environment and the places the operating system gives us:
// environment variables, the user's home folder, the running executable.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> get_env(const std::string& name);

// Sets (overwriting) or removes an environment variable of this process.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path home_dir();

// The absolute path of the running executable (empty when unknown).
std::filesystem::path executable_path();

// True for an installed program; false when the running executable lies
// inside the folder this program was built in (a run from the source tree).
bool running_packaged();

// Logical processor count available to this process, 0 when unknown.
unsigned logical_processors();

}  // namespace quorvel::platform
