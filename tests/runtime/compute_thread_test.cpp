#include "runtime/compute_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::runtime {
namespace {

TEST(ComputeThread, RunsEveryCallersJobOnItsOneThreadAndHandsBackErrors) {
  ComputeThread compute;
  std::vector<std::thread::id> ran_on;
  auto note = [&] { ran_on.push_back(std::this_thread::get_id()); };

  compute.run(note);
  std::thread([&] { compute.run(note); }).join();
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[0], ran_on[1]);

  // A failing job reaches its caller, and the thread goes on serving.
  EXPECT_THROW(compute.run([] { throw std::runtime_error("evaluation failed"); }), std::runtime_error);
  compute.run(note);
  EXPECT_EQ(ran_on.back(), ran_on[0]);

  // A job that asks for more work gets it at once rather than waiting on itself.
  compute.run([&] { compute.run(note); });
  EXPECT_EQ(ran_on.back(), ran_on[0]);
}

}  // namespace
}  // namespace quorvel::runtime
