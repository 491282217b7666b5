// quorvel-make-test-model: writes GGUF models with deterministic random
// weights and a real tokenizer, for the tests and the benchmarks.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer.h"
#include "recipe.h"

#ifndef QUORVEL_VOCAB_DIR
// Default folder handed to parse_command_line when the build defines none.
#define QUORVEL_VOCAB_DIR "."
#endif

int main(int argc, char** argv) {
  using namespace quorvel::test_models;
  // Help is checked before parsing, so --help works even next to arguments the parser would
  // reject.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
  }
  try {
    const ModelRecipe recipe = parse_command_line(args, QUORVEL_VOCAB_DIR);
    // Creates the output's folder first, because write_model writes a .partial file beside the
    // output.
    if (recipe.output.has_parent_path()) std::filesystem::create_directories(recipe.output.parent_path());
    const WrittenModel model = write_model(recipe);
    // Prints the path, architecture, parameter count, weight type, vocabulary size and final byte
    // count. " (truncated)" is added for any requested truncation.
    std::printf("%s: %s, %llu parameters (%s), %llu tokens%s, %llu bytes%s\n", recipe.output.string().c_str(),
                recipe.arch.c_str(), static_cast<unsigned long long>(model.parameters),
                ggml_type_name(recipe.weight_type), static_cast<unsigned long long>(model.vocab_size),
                model.chat_template ? ", chat template" : "", static_cast<unsigned long long>(model.file_bytes),
                recipe.truncation == Truncation::none ? "" : " (truncated)");
    return 0;
  } catch (const RecipeError& e) {
    std::fprintf(stderr, "quorvel-make-test-model: %s\n\n%s", e.what(), usage().c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel-make-test-model: %s\n", e.what());
    return 1;
  }
}
