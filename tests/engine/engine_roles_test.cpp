// Roles and loading: slots per role, what a load does to a slot, what is
// learned from a failed load, and two roles working at the same time.
#include "engine/quorvel_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engine_fixture.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Long enough for any load on a busy machine: only a deadlock reaches it.
constexpr auto DEADLOCK_GUARD = 120s;

// Each test gets a fresh engine built from the fixture's options. The four generated models are
// copied into the models folder before the engine is constructed.
class EngineRoles : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", "tiny-dense.gguf");
    // tiny-moe goes under a subfolder so tests can name a model by a relative path with a folder
    // in it, such as "moe/tiny-moe".
    add_model("tiny-moe", "moe/tiny-moe.gguf");
    add_model("unknown-arch", "unknown-arch.gguf");
    add_model("truncated-data", "truncated-data.gguf");
    engine_ = std::make_unique<QuorvelEngine>(options_);
  }

  // Searches engine_->roles() by role name. It returns nullptr when no role by that name exists
  // yet.
  RoleInstance* slot(const std::string& name) {
    for (RoleInstance* r : engine_->roles()) {
      if (r->role() == name) return r;
    }
    return nullptr;
  }

  // Collects the names in the order roles() yields them. Tests compare this list with exact
  // vectors, so they expect "default" first and newer roles after it in the order they were
  // created.
  std::vector<std::string> role_names() {
    std::vector<std::string> out;
    for (RoleInstance* r : engine_->roles()) out.push_back(r->role());
    return out;
  }

  std::unique_ptr<QuorvelEngine> engine_;
};

// On construction only the "default" role exists. It maps to scope "quorvel", runs the "compat"
// backend the options asked for, and carries no load error.
TEST_F(EngineRoles, DefaultRoleAndItsBackendExistFromTheStart) {
  EXPECT_EQ(role_names(), std::vector<std::string>{"default"});
  RoleInstance* d = slot("default");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->scope(), "quorvel");
  // The backend is read while holding the default slot's lock, the same per-role lock a generation
  // holds in TwoRolesGenerateAtTheSameTime.
  std::lock_guard lock(d->lock());
  ASSERT_NE(engine_->backend(), nullptr);
  EXPECT_EQ(engine_->backend()->name(), "compat");
  EXPECT_EQ(engine_->last_load_error(), "");
}

// load_role answers with an ordered JSON object whose key order is part of the comparison.
// load_model loads into the default role.
TEST_F(EngineRoles, LoadUnloadAndStatusPerRole) {
  EXPECT_EQ(engine_->load_role("coder", "moe/tiny-moe"),
            (json{{"ok", true}, {"status", "loaded"}, {"role", "coder"}, {"model", "moe/tiny-moe"}, {"error", ""}}));
  EXPECT_TRUE(engine_->load_model("tiny-dense.gguf"));
  EXPECT_EQ(engine_->loaded_model(), "tiny-dense.gguf");
  EXPECT_EQ(slot("coder")->scope(), "ombry:coder");
  EXPECT_EQ(role_names(), (std::vector<std::string>{"default", "coder"}));

  // roles_ps reports each model under the name it was requested by. The coder's "moe/tiny-moe"
  // keeps no extension, while default's "tiny-dense.gguf" does.
  EXPECT_EQ(engine_->roles_ps(), (json{{"default", {{"model", "tiny-dense.gguf"}, {"max_ctx", 2048}}},
                                       {"coder", {{"model", "moe/tiny-moe"}, {"max_ctx", 2048}}}}));
  // The listing marks the name with its extension only.
  for (const ModelInfo& m : engine_->list_models()) {
    EXPECT_EQ(m.loaded, m.name == "tiny-dense.gguf") << m.name;
  }

  EXPECT_EQ(engine_->unload_role("coder"), (json{{"ok", true}, {"unloaded", "moe/tiny-moe"}, {"role", "coder"}}));
  // Unloading an empty role is not an error: it answers ok with a null "unloaded".
  EXPECT_EQ(engine_->unload_role("coder"), (json{{"ok", true}, {"unloaded", nullptr}, {"role", "coder"}}));
  EXPECT_EQ(engine_->roles_ps(), (json{{"default", {{"model", "tiny-dense.gguf"}, {"max_ctx", 2048}}}}));

  // A role never used is answered without being created.
  EXPECT_EQ(engine_->unload_role("research"), (json{{"ok", true}, {"role", "research"}, {"unloaded", nullptr}}));
  EXPECT_EQ(role_names(), (std::vector<std::string>{"default", "coder"}));

  // After the default role is unloaded, roles_ps is an empty object even though both slots still
  // exist, so it lists only roles that hold a model.
  EXPECT_EQ(engine_->unload_model(), (json{{"ok", true}, {"unloaded", "tiny-dense.gguf"}, {"role", "default"}}));
  EXPECT_EQ(engine_->roles_ps(), json::object());
}

// Names that find nothing or reach outside the models folder all fail the same way. Each of the
// four tries leaves the earlier model in place.
TEST_F(EngineRoles, NameNotFoundLeavesTheLoadedModelAlone) {
  fs::copy_file(test_model("tiny-dense"), home_ / "outside.gguf");
  ASSERT_TRUE(engine_->load_model("tiny-dense"));
  for (const std::string& name : std::vector<std::string>{"nothing-here", "../outside.gguf", "moe/../../outside",
                                 (home_ / "outside.gguf").string()}) {
    SCOPED_TRACE(name);
    const json answer = engine_->load_role("default", name);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["error"], "Couldn't find \u201C" + name +
                                   "\u201D. If you moved your models folder, set its new location in Settings \u2192 "
                                   "Models.");
    // loaded_model echoes the name as it was requested, "tiny-dense", without the extension.
    EXPECT_EQ(engine_->loaded_model(), "tiny-dense");
  }
}

// A failed replacement leaves the role with no model at all, not the old one. The next good load
// clears last_load_error again.
TEST_F(EngineRoles, FailedLoadEmptiesTheRoleAndExplains) {
  ASSERT_TRUE(engine_->load_model("tiny-dense.gguf"));
  EXPECT_FALSE(engine_->load_model("truncated-data.gguf"));
  EXPECT_EQ(engine_->loaded_model(), std::nullopt) << "the old model was released before the new one was read";
  EXPECT_NE(engine_->last_load_error().find("couldn't be loaded"), std::string::npos) << engine_->last_load_error();
  EXPECT_EQ(engine_->roles_ps(), json::object());
  // A broken file says nothing about its architecture.
  EXPECT_EQ(cache_->verdict(models_ / "tiny-dense.gguf", "llama").status, "untested");

  EXPECT_TRUE(engine_->load_model("tiny-dense.gguf"));
  EXPECT_EQ(engine_->last_load_error(), "");
}

// The unsupported model is loaded under the name "unknown-arch". The verdict is then asked of a
// second copy at another path, so what was learned belongs to the architecture "quorvelnet", not
// to one file.
TEST_F(EngineRoles, UnsupportedArchitectureIsLearnedFromAFailedLoad) {
  const fs::path sibling = add_model("unknown-arch", "later/another-quorvelnet.gguf");
  const json answer = engine_->load_role("api", "unknown-arch");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("isn't supported"), std::string::npos) << answer.dump();

  const runtime::compat::Verdict learned = cache_->verdict(sibling, "quorvelnet");
  EXPECT_EQ(learned.status, "unsupported") << "every file of the family is known at once";
  // Every listed file of architecture "quorvelnet" reads "unsupported" and all others stay
  // "untested".
  for (const ModelInfo& m : engine_->list_models()) {
    EXPECT_EQ(m.compat, m.arch == "quorvelnet" ? "unsupported" : "untested") << m.name;
  }
}

// tiny-dense is a "llama" file, as the verdict lookup shows. A successful load of it brings the
// family's remembered failure back to "untested".
TEST_F(EngineRoles, SuccessfulLoadClearsALearnedFailure) {
  cache_->remember_failure("llama", "a failure from an older try");
  ASSERT_TRUE(engine_->load_model("tiny-dense"));
  EXPECT_EQ(cache_->verdict(models_ / "tiny-dense.gguf", "llama").status, "untested");
}

// An unknown backend name does not make the constructor throw. The engine runs without a backend,
// and every call that would need one reports the same sentence.
TEST_F(EngineRoles, StubModeWhenTheBackendCannotStart) {
  options_.backend = "nonsense";
  QuorvelEngine stub(options_);
  const std::string why =
      "Quorvel couldn't start its inference backend. unknown backend 'nonsense' \u2014 use 'native' or 'compat'";
  EXPECT_EQ(stub.last_load_error(), why);
  EXPECT_EQ(stub.backend(), nullptr);
  EXPECT_EQ(stub.load_role("default", "tiny-dense")["error"], why);
  EXPECT_EQ(stub.loaded_model(), std::nullopt);
  EXPECT_FALSE(stub.moe_supported());
  EXPECT_EQ(stub.roles_ps(), json::object());
}

// Four threads ask at once for a role that does not exist yet. All four loads succeed and exactly
// one "assistant" slot results.
TEST_F(EngineRoles, FirstRequestsForANewRoleShareOneSlot) {
  constexpr int THREADS = 4;
  std::atomic<int> ready{0}, loaded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready < THREADS) std::this_thread::yield();
      if (engine_->load_role("assistant", "tiny-dense.gguf")["ok"] == true) ++loaded;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(loaded, THREADS);
  EXPECT_EQ(role_names(), (std::vector<std::string>{"default", "assistant"}));
  // Only "assistant" appears, since "default" never loaded a model.
  EXPECT_EQ(engine_->roles_ps(), (json{{"assistant", {{"model", "tiny-dense.gguf"}, {"max_ctx", 2048}}}}));
}

// What a client names can be anything up to the size of a request: roles
// that never loaded anything are not kept, and names and the number of
// roles are bounded, so no sequence of requests makes the engine hold more.
TEST_F(EngineRoles, RolesAreKeptOnlyWhenTheirFirstLoadSucceedsAndAreBounded) {
  // A missing file, a truncated file and an unsupported architecture each fail the first load, and
  // none of them leaves a "fresh" role behind.
  for (const std::string model : {"nothing-here", "truncated-data.gguf", "unknown-arch"}) {
    EXPECT_EQ(engine_->load_role("fresh", model)["ok"], false) << model;
    EXPECT_EQ(role_names(), std::vector<std::string>{"default"}) << model;
  }

  const std::string bad_name = "A role name is at most 64 bytes long, without control characters.";
  // The bad names are one byte over the bound, a mebibyte, a tab, and an embedded NUL. The NUL
  // name is built with an explicit length of 9 so the bytes after the NUL are kept.
  for (const std::string& role : {std::string(MAX_ROLE_NAME_BYTES + 1, 'r'), std::string(1 << 20, 'r'),
                                  std::string("tab\there"), std::string("nul\0after", 9)}) {
    SCOPED_TRACE(role.substr(0, 16));
    EXPECT_EQ(engine_->role_refusal(role), bad_name);
    EXPECT_EQ(engine_->load_role(role, "tiny-dense.gguf")["error"], bad_name);
    // Where no answer text can carry the refusal, reset_history throws RoleRefused instead.
    EXPECT_THROW(engine_->reset_history(role), RoleRefused);

    runtime::GenerateRequest turn;
    turn.role = role;
    turn.prompt = "hello";
    turn.stream = true;
    std::string streamed;
    // A streamed interactive turn delivers the refusal sentence both as the response and through
    // the piece callback.
    const GenerateResponse answer = engine_->generate(turn, [&](std::string_view piece, bool) {
      streamed += piece;
      return false;
    });
    EXPECT_EQ(answer.response, bad_name) << "an interactive turn answers the refusal";
    EXPECT_EQ(streamed, bad_name);
    // The same turn marked stateless throws RoleRefused rather than answering with the sentence.
    turn.stateless = true;
    EXPECT_THROW(engine_->generate(turn), RoleRefused);
  }
  EXPECT_EQ(role_names(), std::vector<std::string>{"default"});

  // The length bound is inclusive: a name of exactly MAX_ROLE_NAME_BYTES bytes is accepted.
  EXPECT_EQ(engine_->role_refusal(std::string(MAX_ROLE_NAME_BYTES, 'r')), std::nullopt);
  // This creates role-1 through role-(MAX_ROLES-1), and "default" brings the count to MAX_ROLES.
  // With the 32 named in the refusal, that is role-1..role-31 plus default.
  for (std::size_t i = 1; i < MAX_ROLES; ++i) engine_->reset_history("role-" + std::to_string(i));
  EXPECT_EQ(role_names().size(), MAX_ROLES);
  const std::string full = "The engine already keeps 32 roles, its most; use one of them.";
  EXPECT_EQ(engine_->load_role("one-more", "tiny-dense.gguf")["error"], full);
  EXPECT_THROW(engine_->reset_history("one-more"), RoleRefused);
  EXPECT_EQ(engine_->role_refusal("role-7"), std::nullopt) << "roles that exist stay usable";
  for (std::string_view own : {std::string_view("coder"), API_ROLE})
    EXPECT_EQ(engine_->role_refusal(std::string(own)), std::nullopt) << own << ": the engine's own roles find a slot";
  // Loading into a role that already exists still works when the engine is full, and the count
  // stays at MAX_ROLES.
  EXPECT_EQ(engine_->load_role("role-7", "tiny-dense.gguf")["ok"], true);
  EXPECT_EQ(role_names().size(), MAX_ROLES);
}

// Malformed model names are refused before any lookup, with a fixed sentence that does not repeat
// the name.
TEST_F(EngineRoles, ModelNamesThatNameNoFileAreRefusedWithoutBeingRepeated) {
  ASSERT_TRUE(engine_->load_model("tiny-dense.gguf"));
  const std::string refused =
      "That isn't a model name: it is empty, longer than 1024 bytes or holds control characters.";
  // The file system would read the first name only up to its NUL, and open
  // the model under a name a megabyte long.
  for (const std::string& name : {std::string("tiny-dense.gguf\0", 16) + std::string(1 << 20, 'x'),
                                  std::string(1 << 20, 'x'), std::string("tiny-dense\r\n")}) {
    // The refusal comes the same way for an existing role, for load_model through last_load_error,
    // and for a role not yet created. The default model stays loaded throughout.
    EXPECT_EQ(engine_->load_role("default", name)["error"], refused);
    EXPECT_FALSE(engine_->load_model(name));
    EXPECT_EQ(engine_->last_load_error(), refused);
    EXPECT_EQ(engine_->load_role("other", name)["error"], refused);
    EXPECT_EQ(engine_->loaded_model(), "tiny-dense.gguf");
  }
  // The refused load into "other" created no slot.
  EXPECT_EQ(role_names(), std::vector<std::string>{"default"});
}

// Role A's generation waits, holding A's lock, until role B has generated a
// whole answer: roles that shared a lock or a backend would never finish.
TEST_F(EngineRoles, TwoRolesGenerateAtTheSameTime) {
  // The two roles hold different models, each on its own slot and backend.
  ASSERT_TRUE(engine_->load_role("a", "tiny-dense.gguf")["ok"]);
  ASSERT_TRUE(engine_->load_role("b", "moe/tiny-moe.gguf")["ok"]);
  runtime::GenerateRequest req;
  req.temperature = 0.0;
  // Twelve tokens bound how long each generation runs.
  req.max_tokens = 12;

  struct Run {
    int pieces = 0;
    int done = 0;
  };
  // The helper holds the role's lock for the whole stream, counts non-empty pieces and done
  // signals, and runs on_first_piece once, inside the callback, while the lock is still held.
  const auto generate = [&](RoleInstance* role, Run& run, const std::function<void()>& on_first_piece) {
    std::lock_guard lock(role->lock());
    role->backend()->generate_stream("Once upon a time", req, [&](std::string_view piece, bool done) {
      if (done) {
        ++run.done;
        return false;
      }
      EXPECT_FALSE(piece.empty());
      if (++run.pieces == 1 && on_first_piece) on_first_piece();
      return false;
    });
  };

  std::promise<void> b_finished;
  std::future<void> b_done = b_finished.get_future();
  Run a_run, b_run;
  bool b_ran_inside_a = false;
  std::thread b;
  // Role a starts b from inside its first piece, while still holding a's lock, then waits up to
  // DEADLOCK_GUARD for b to finish. If b needed a's lock or backend, the wait would time out and
  // b_ran_inside_a would stay false.
  std::thread a([&] {
    generate(slot("a"), a_run, [&] {
      b = std::thread([&] {
        generate(slot("b"), b_run, nullptr);
        b_finished.set_value();
      });
      b_ran_inside_a = b_done.wait_for(DEADLOCK_GUARD) == std::future_status::ready;
    });
  });
  a.join();
  // b is joinable only if a produced a piece and started it. Otherwise it is still the
  // default-constructed, empty thread.
  if (b.joinable()) b.join();
  EXPECT_TRUE(b_ran_inside_a) << "role b waited for role a";
  EXPECT_GT(a_run.pieces, 0);
  EXPECT_EQ(a_run.done, 1);
  EXPECT_GT(b_run.pieces, 0);
  EXPECT_EQ(b_run.done, 1);
  // Only "a" and "b" hold models, so roles_ps has two entries.
  EXPECT_EQ(engine_->roles_ps().size(), 2u);
}

}  // namespace
}  // namespace quorvel::engine::test
