/*
 * Tests the pieces that decide what happens when a page fails to load or keeps crashing, along
 * with command line answers and the icon folder of a bundle. Random numbers and time points are
 * passed in where exact results matter, so the retry and crash tests run without waiting. The page
 * tests search the generated HTML for texts that must or must not appear. Most tests are tables of
 * cases, so a new rule usually means a new row.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/bundle_icon.h"
#include "main/command_line.h"
#include "main/error_page.h"
#include "main/recovery_policy.h"

namespace orvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Advances the given schedule by count steps and returns the pauses in milliseconds. The schedule
// is taken by reference, so the caller's copy stays advanced afterwards.
std::vector<long long> pauses(RetrySchedule& schedule, int count) {
  std::vector<long long> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(schedule.next_pause().count());
  }
  return out;
}

TEST(RetrySchedule, DoublesFromTwoSecondsUpToAMinuteWithinTheJitter) {
  struct Case {
    double random;
    std::vector<long long> expected;
  };
  // The random value moves a pause by up to a tenth either way: 0.0 turns 2000 into 1800 and a
  // value just under 1 turns it into 2200. The sixth step would double to 64000 but is held to
  // 60000 before the jitter, which is why 0.0 gives 54000 there and not 57600. A second cap after
  // the jitter keeps the last row at 60000.
  const Case cases[] = {
      {0.5, {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},       // no jitter
      {0.0, {1800, 3600, 7200, 14400, 28800, 54000, 54000, 54000}},       // a tenth shorter
      {0.999999, {2200, 4400, 8800, 17600, 35200, 60000, 60000, 60000}},  // longer, capped
  };
  for (const Case& c : cases) {
    RetrySchedule schedule([&] { return c.random; });
    EXPECT_EQ(pauses(schedule, 8), c.expected) << "random " << c.random;
  }
}

TEST(RetrySchedule, ResetStartsOverAndRandomPausesStayInTheirBand) {
  // A constant 0.5 means no jitter, so the pause after the reset can be compared exactly. The five
  // steps before it have reached 32000, so 2000 can only come from starting over.
  RetrySchedule fixed([] { return 0.5; });
  pauses(fixed, 5);
  fixed.reset();
  EXPECT_EQ(fixed.next_pause(), milliseconds(2000));

  RetrySchedule schedule;  // the real random source
  // Collects the first pause of every round. With whole milliseconds from 1800 to 2200 there are
  // 401 possible values, so 200 rounds give far more than 20 different ones unless the jitter is
  // stuck.
  std::set<long long> firsts;
  for (int round = 0; round < 200; ++round) {
    schedule.reset();
    const std::vector<long long> got = pauses(schedule, 8);
    firsts.insert(got[0]);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Repeats the expected doubling without the schedule's help: 2000 shifted by 4 is 32000, and
      // shifted by 5 it is 64000, which is cut to 60000. The band around that last base is 54000
      // to 60000, since its upper side is capped again.
      const long long base = std::min<long long>(2000LL << i, 60000);
      EXPECT_GE(got[i], base * 9 / 10) << "step " << i;
      EXPECT_LE(got[i], std::min<long long>(base * 11 / 10, 60000)) << "step " << i;
    }
  }
  // Jitter really varies the pause.
  EXPECT_GT(firsts.size(), 20u);
}

TEST(CrashLoopGuard, ThreeEndsWithinAMinuteAreALoop) {
  using Clock = CrashLoopGuard::Clock;
  struct Case {
    std::vector<double> at;  // seconds
    std::vector<bool> expected;
  };
  // A loop needs three ends inside the same minute. With 0, 59.5 and 59.9 all three fit, but with
  // 0, 30 and 60.5 the first has dropped out and only two count. In the row with five ends the
  // loop at 2 clears the count, so 3 and 4 make just two and stay false.
  const Case cases[] = {
      {{0, 10, 20}, {false, false, true}},
      {{0, 1}, {false, false}},
      {{0, 30, 60.5}, {false, false, false}},  // the first is a minute old by the third
      {{0, 59.5, 59.9}, {false, false, true}},
      {{0, 30, 61, 62}, {false, false, false, true}},         // 30, 61, 62 fall within a minute
      {{0, 1, 2, 3, 4}, {false, false, true, false, false}},  // counting restarts after a loop
      {{0, 100, 200, 300}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    CrashLoopGuard guard;
    // One real time point serves as the origin and the offsets are added to it, so a case that
    // spans 300 seconds takes no time to run.
    const Clock::time_point start = Clock::now();
    std::vector<bool> got;
    for (double s : c.at) {
      got.push_back(guard.record(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s))));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LoadFailureReason, EveryKindHasItsOwnPlainReason) {
  // The list is kept by hand. A new kind that is reported to the user has to be added here, or its
  // text goes unchecked.
  const LoadFailureKind shown[] = {LoadFailureKind::Offline,
                                   LoadFailureKind::NameNotResolved,
                                   LoadFailureKind::ConnectionRefused,
                                   LoadFailureKind::ConnectionReset,
                                   LoadFailureKind::TimedOut,
                                   LoadFailureKind::Tls,
                                   LoadFailureKind::Other};
  // Two kinds with the same text would collapse into one entry and leave the set smaller than the
  // list above.
  std::set<std::string> reasons;
  for (LoadFailureKind kind : shown) {
    EXPECT_TRUE(is_reportable_failure(kind));
    const std::string reason = load_failure_reason(kind);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.back(), '.');
    reasons.insert(reason);
  }
  EXPECT_EQ(reasons.size(), std::size(shown));
  // A cancelled load is the one kind here that must not be reported as a failure.
  EXPECT_FALSE(is_reportable_failure(LoadFailureKind::Cancelled));
  EXPECT_NE(load_failure_reason(LoadFailureKind::Tls).find("could not be verified"),
            std::string::npos);
}

TEST(ErrorPage, SaysWhatHappenedAndOffersOnlyToTryAgain) {
  const std::string page =
      build_error_page(ErrorPage{.product_name = "Orvel",
                                 .origin = "https://localhost:8443",
                                 .reason = load_failure_reason(LoadFailureKind::ConnectionRefused),
                                 .button = "Try again",
                                 .retrying = true});
  for (const char* text : {"<h1>Orvel</h1>", "https://localhost:8443 cannot be reached right now",
                           "The server refused the connection.", ">Try again</button>",
                           "Orvel keeps trying", "location.reload()"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // One button, no way past a certificate, nothing sent to native code.
  std::size_t buttons = 0;
  // Each search resumes one character after the last match, so every opening button tag is counted
  // once.
  for (std::size_t at = page.find("<button"); at != std::string::npos;
       at = page.find("<button", at + 1)) {
    ++buttons;
  }
  EXPECT_EQ(buttons, 1u);
  for (const char* text :
       {"__orvel_invoke", "messageHandlers", "postMessage", "fetch(", "anyway", "proceed", "<a "}) {
    EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
}

TEST(ErrorPage, ReloadPageDoesNotPromiseRetriesAndEscapesItsTexts) {
  const std::string page = build_error_page(ErrorPage{.product_name = "Orvel",
                                                      .origin = "https://a.example",
                                                      .reason = "<script>alert('x')</script> & co",
                                                      .button = "Reload",
                                                      .retrying = false});
  // The page for a retrying load must contain this phrase, so its absence here shows that the
  // retrying flag controls it.
  EXPECT_EQ(page.find("keeps trying"), std::string::npos);
  EXPECT_NE(page.find(">Reload</button>"), std::string::npos);
  // This covers the page's own markup as well as the reason, so a bare script tag in the template
  // would fail here too.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The ampersand appears as one entity, which also shows that the output of the other
  // replacements is not escaped a second time.
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co"),
            std::string::npos);
}

TEST(CommandLine, VersionAndHelpAreAnsweredEverythingElseStarts) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> starts_with;
  };
  // Only the first argument after the program path is looked at, and it must match in full. An
  // extra argument behind it does no harm, while "x" in front of --version makes the program start
  // normally.
  const Case cases[] = {
      {{"orvel", "--version"}, "Orvel 0.1.2\n"},
      {{"orvel", "--version", "extra"}, "Orvel 0.1.2\n"},
      {{"orvel", "--help"}, "Usage: orvel"},
      {{"orvel"}, std::nullopt},
      {{"orvel", "-v"}, std::nullopt},
      {{"orvel", "--versions"}, std::nullopt},
      {{"orvel", "x", "--version"}, std::nullopt},
      {{"orvel", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The copy gets the closing null pointer that a real argv has, while the count passed on comes
    // from the original and leaves it out.
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    const auto answer =
        answer_command_line(static_cast<int>(c.argv.size()), argv.data(), "Orvel", "0.1.2");
    // Stops the test on a mismatch, so the expected text below is read only when there is one.
    ASSERT_EQ(answer.has_value(), c.starts_with.has_value()) << c.argv.back();
    if (answer) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(answer->text.rfind(*c.starts_with, 0), 0u) << answer->text;
    }
  }
  const auto help = answer_command_line(
      2, std::vector<const char*>{"orvel", "--help", nullptr}.data(), "Orvel", "0.1.2");
  ASSERT_TRUE(help);
  for (const char* text : {"ORVEL_START_HIDDEN", "ORVEL_UPDATE_ENDPOINT", "man orvel"}) {
    EXPECT_NE(help->text.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(answer_command_line(0, nullptr, "Orvel", "0.1.2"), std::nullopt);
}

TEST(CommandLine, OnlyAFirstArgumentOfExactlyQuitAsksToQuit) {
  struct Case {
    std::vector<std::string> args;
    bool quits;
  };
  const Case cases[] = {
      {{"orvel", "--quit"}, true},  {{"/usr/bin/orvel", "--quit", "extra"}, true},
      {{"orvel"}, false},           {{}, false},
      {{"orvel", "--Quit"}, false}, {{"orvel", "--quit="}, false},
      {{"orvel", "-q"}, false},     {{"orvel", "x", "--quit"}, false},
      {{"--quit"}, false},  // the program path is never an option
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asks_to_quit(c.args), c.quits) << ::testing::PrintToString(c.args);
    // Runs the same case through the overload that takes a raw argv, so the two forms cannot drift
    // apart. The pointers borrow from the strings in c.args, which outlive the call.
    std::vector<const char*> argv;
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(asks_to_quit(static_cast<int>(c.args.size()), argv.data()), c.quits)
        << ::testing::PrintToString(c.args);
  }
  // A null argv is answered with false even when the count claims two arguments.
  EXPECT_FALSE(asks_to_quit(2, nullptr));
  // Quitting is not one of the answers given without reaching the running instance.
  EXPECT_EQ(answer_command_line(2, std::vector<const char*>{"orvel", "--quit", nullptr}.data(),
                                "Orvel", "0.1.2"),
            std::nullopt);
  const auto help = answer_command_line(
      2, std::vector<const char*>{"orvel", "--help", nullptr}.data(), "Orvel", "0.1.2");
  ASSERT_TRUE(help);
  EXPECT_NE(help->text.find("--quit"), std::string::npos);
}

TEST(BundleIcon, OnlyABundleHasAnIconFolder) {
  // The folder is found from the program's place in Contents/MacOS inside the bundle. A path with
  // MacOS directly under the .app folder does not qualify.
  EXPECT_EQ(bundle_icon_folder("/opt/x/Orvel.app/Contents/MacOS/orvel"),
            std::filesystem::path("/opt/x/Orvel.app/Contents/Resources/icons"));
  EXPECT_EQ(bundle_icon_folder("/usr/local/bin/orvel"), std::nullopt);
  EXPECT_EQ(bundle_icon_folder("/opt/x/Orvel.app/MacOS/orvel"), std::nullopt);
}

}  // namespace
}  // namespace orvel
