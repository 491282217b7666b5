#pragma once
// How large a robustness test runs: its short form in the test suite, a
// longer one when `make soak` (or the user) names a figure in the
// environment.

#include <string>

namespace quorvel::test {

// The whole number in the environment variable `name` when it holds one
// above 0, else `short_form`.
int soak_figure(const std::string& name, int short_form);

}  // namespace quorvel::test
