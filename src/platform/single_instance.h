#pragma once
// One instance per user: an advisory lock on a per-user lock file, held for
// the life of the process.

#include <filesystem>

namespace quorvel::platform {

// True when this process is the first to hold `lock_file` (created when
// missing, with its folder). False only when another live process holds
// it; any other failure answers true, so this check never keeps the program
// from starting. The lock ends with the process.
bool acquire_single_instance(const std::filesystem::path& lock_file);

}  // namespace quorvel::platform
