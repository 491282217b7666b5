#pragma once
// Keeping a data-folder file whose content no longer parses: rather than
// overwriting it, the store moves it aside under a name of its own so the
// user can still recover what it held.

#include <filesystem>
#include <system_error>

namespace quorvel::store {

// What setting a file aside did.
struct SetAside {
  std::filesystem::path kept;  // the name the file now has; empty on failure
  std::error_code error;       // why it could not be moved; empty on success
};

// Moves `file` ("<stem>.json") to "<stem>.corrupt-<local stamp>.json" in the
// same folder, or to "-2", "-3"… after the stamp when that name is taken:
// an earlier set-aside is never replaced. On failure the file stays where
// it was.
SetAside set_aside(const std::filesystem::path& file);

}  // namespace quorvel::store
