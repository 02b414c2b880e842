// The order of a restart's steps, with the process operations recorded instead of run; the
// real operations are exercised by the restart watch tests and the end-to-end update test.

#include "platform/process/restart_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel {
namespace {

// The first entry is neither the new release's path nor the old one's, so a start that put its own
// executable there would be noticed.
const std::vector<std::string> kArguments = {"/opt/orvel/orvel", "--flag"};

// What the operations and the plan's hooks were asked, in order.
struct Record {
  std::vector<std::string> steps;
  std::vector<std::string> started;  // executables given to start_and_watch or spawn
  std::vector<std::vector<std::string>> arguments;
  // Starts at zero, so a restart that never called the watch would fail the check of the limit.
  std::chrono::milliseconds limit{0};
};

// Both operations note the call and give back a fixed answer. The result for spawn is used only if
// a replacement is started: the 42 in the rows where the new release runs is never returned.
RestartOperations recording_operations(Record& record, WatchOutcome outcome,
                                       Result<pid_t> spawned) {
  RestartOperations operations;
  operations.start_and_watch = [&record, outcome](const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds limit) {
    record.steps.push_back("watch");
    record.started.push_back(executable);
    record.arguments.push_back(arguments);
    record.limit = limit;
    return outcome;
  };
  operations.spawn = [&record, spawned](const std::string& executable,
                                        const std::vector<std::string>& arguments) {
    record.steps.push_back("spawn");
    record.started.push_back(executable);
    record.arguments.push_back(arguments);
    return spawned;
  };
  return operations;
}

// Which hooks a plan gets; one set to false is left unset in the plan. The replacement is what
// on_failed returns, so it has no effect when on_failed is false.
struct Hooks {
  bool on_running = true;
  bool on_failed = true;
  std::optional<std::string> replacement;
  bool on_replacement_failed = true;
};

RestartPlan make_plan(Record& record, const Hooks& hooks) {
  RestartPlan plan;
  plan.executable = "/opt/orvel/new/orvel";
  plan.limit = std::chrono::milliseconds(1234);
  if (hooks.on_running) {
    plan.on_running = [&record] { record.steps.push_back("on_running"); };
  }
  if (hooks.on_failed) {
    // The replacement is copied into the lambda, because the hooks are only a reference here and
    // the plan may be used after they are gone.
    plan.on_failed = [&record, replacement = hooks.replacement](const std::string& why) {
      record.steps.push_back("on_failed: " + why);
      return replacement;
    };
  }
  if (hooks.on_replacement_failed) {
    plan.on_replacement_failed = [&record](const std::string& why) {
      record.steps.push_back("on_replacement_failed: " + why);
    };
  }
  return plan;
}

// One path through the restart. The outcome holds whether the new release runs and, if not, the
// reason that on_failed is given.
struct Case {
  const char* what;
  WatchOutcome outcome;
  Hooks hooks;
  Result<pid_t> spawned;
  RestartEnd end;
  std::vector<std::string> steps;
  std::vector<std::string> started;
};

TEST(RestartPlan, EachOutcomeTakesItsBranch) {
  const std::string old_release = "/opt/orvel/old/orvel";
  const std::string new_release = "/opt/orvel/new/orvel";
  // Taking the failure with a replacement as an example: the watch reports "it ended with status
  // 1", on_failed gets that text and returns the old release, spawn starts it and gives 42, and
  // the end is ReplacementStarted. If spawn fails instead, its own error, "no such file", goes to
  // on_replacement_failed. No row has a second "watch": a replacement is started but not watched,
  // so ReplacementStarted does not say that it kept running.
  const Case cases[] = {
      {"the new release runs",
       {true, ""},
       {.on_running = true,
        .on_failed = true,
        .replacement = std::nullopt,
        .on_replacement_failed = true},
       42,
       RestartEnd::Running,
       {"watch", "on_running"},
       {new_release}},
      {"it runs, nobody to tell",
       {true, ""},
       {.on_running = false,
        .on_failed = true,
        .replacement = std::nullopt,
        .on_replacement_failed = true},
       42,
       RestartEnd::Running,
       {"watch"},
       {new_release}},
      {"it fails and the previous release is started",
       {false, "it ended with status 1"},
       {.on_running = true,
        .on_failed = true,
        .replacement = old_release,
        .on_replacement_failed = true},
       42,
       RestartEnd::ReplacementStarted,
       {"watch", "on_failed: it ended with status 1", "spawn"},
       {new_release, old_release}},
      {"it fails and nothing is put back",
       {false, "it stayed silent"},
       {.on_running = true,
        .on_failed = true,
        .replacement = std::nullopt,
        .on_replacement_failed = true},
       42,
       RestartEnd::NoReplacement,
       {"watch", "on_failed: it stayed silent"},
       {new_release}},
      {"it fails with no failure hook",
       {false, "it could not be started"},
       {.on_running = true,
        .on_failed = false,
        .replacement = old_release,
        .on_replacement_failed = true},
       42,
       RestartEnd::NoReplacement,
       {"watch"},
       {new_release}},
      {"the replacement cannot be started either",
       {false, "it ended with status 1"},
       {.on_running = true,
        .on_failed = true,
        .replacement = old_release,
        .on_replacement_failed = true},
       fail("no such file"),
       RestartEnd::ReplacementFailed,
       {"watch", "on_failed: it ended with status 1", "spawn",
        "on_replacement_failed: no such file"},
       {new_release, old_release}},
      {"the replacement fails and nobody is told",
       {false, "it ended with status 1"},
       {.on_running = true,
        .on_failed = true,
        .replacement = old_release,
        .on_replacement_failed = false},
       fail("no such file"),
       RestartEnd::ReplacementFailed,
       {"watch", "on_failed: it ended with status 1", "spawn"},
       {new_release, old_release}},
  };
  for (const Case& c : cases) {
    // A new record for each row, so that no steps or starts are carried over from the row before.
    Record record;
    const RestartPlan plan = make_plan(record, c.hooks);
    const RestartEnd end =
        carry_out_restart(plan, kArguments, recording_operations(record, c.outcome, c.spawned));
    // The end and the steps are checked apart because a missing hook may change only the steps:
    // the last two rows both end in ReplacementFailed, and only the first of them tells anyone.
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(record.steps, c.steps) << c.what;
    EXPECT_EQ(record.started, c.started) << c.what;
    // Every start gets the program's own arguments, and the watch the plan's limit.
    for (const auto& arguments : record.arguments) EXPECT_EQ(arguments, kArguments) << c.what;
    EXPECT_EQ(record.limit, std::chrono::milliseconds(1234)) << c.what;
  }
}

}  // namespace
}  // namespace orvel
