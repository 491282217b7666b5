#pragma once
// The models folder: where the engine looks for GGUF files, and how a model
// name given by a client becomes a file in it.
//
// The folder can be replaced while the service runs (the settings change
// it) while request threads list and load models, so each value is
// published whole: a reader sees the old folder or the new one, never a mix.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::engine {

// Longest model name, in bytes.
inline constexpr std::size_t MAX_MODEL_NAME_BYTES = 1024;

// True for a name a model may have: 1 to MAX_MODEL_NAME_BYTES bytes without
// control characters. Others stand for no file and are never looked for.
bool is_model_name(std::string_view name);

// The models folder used when none is configured; empty until
// init_models_dir() fixes it.
std::filesystem::path DEFAULT_MODELS_DIR();

// The models folder in force now.
std::filesystem::path MODELS_DIR();

// Replaces the models folder in force.
void set_models_dir(std::filesystem::path dir);

// Start-up: fixes DEFAULT_MODELS_DIR as `default_dir`, then sets MODELS_DIR
// to the "models_dir" setting when that is non-empty text, else to the
// default. Needs the configuration store loaded.
void init_models_dir(std::filesystem::path default_dir);

// The file a model name stands for in `dir`: `name` itself, else `name`
// followed by ".gguf", whichever is a file first. Names are relative paths
// with "/" between folders. An absolute name, one that leads out of the
// folder by ".." steps (symbolic links followed), and one that is not a
// model name stands for no file, so a client can load only what lies in the
// models folder. The path answered is `dir` joined with the file's place in
// it, "." and ".." steps settled: the path the listing gives the same file,
// so what is learned about it under one spelling holds for all. Never
// throws.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& dir, std::string_view name);

// The same in MODELS_DIR().
std::optional<std::filesystem::path> find_model_file(std::string_view name);

}  // namespace quorvel::engine
