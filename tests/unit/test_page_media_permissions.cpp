#include "page/media_permissions.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel {
namespace {

using K = PermissionKind;
using D = PermissionDecision;

TEST(MediaPermissions, DecisionTable) {
  struct Case {
    K kind;
    bool top_frame;
    bool app_origin;
    // Empty means the user has not been asked yet, which differs from a remembered no.
    std::optional<bool> remembered;
    D decision;
  };
  // Frame and origin outrank the remembered answer, and so does the kind: a remembered yes changes
  // nothing for Geolocation or Other.
  const Case cases[] = {
      // The three user-media kinds: asked once, then the answer holds.
      {K::Microphone, true, true, std::nullopt, D::Ask},
      {K::Microphone, true, true, true, D::Allow},
      {K::Microphone, true, true, false, D::Deny},
      {K::Camera, true, true, std::nullopt, D::Ask},
      {K::Camera, true, true, true, D::Allow},
      {K::Screen, true, true, std::nullopt, D::Ask},
      {K::Screen, true, true, false, D::Deny},
      // Frames and other origins: refused unasked, whatever the user said before.
      {K::Microphone, false, true, std::nullopt, D::Deny},
      {K::Microphone, false, true, true, D::Deny},
      {K::Microphone, true, false, std::nullopt, D::Deny},
      {K::Camera, true, false, true, D::Deny},
      {K::Screen, false, false, true, D::Deny},
      // The clipboard: the top document on the application origin only, never asked.
      {K::ClipboardRead, true, true, std::nullopt, D::Allow},
      {K::ClipboardRead, false, true, std::nullopt, D::Deny},
      {K::ClipboardRead, true, false, std::nullopt, D::Deny},
      // Everything else is refused, even where the user once allowed something.
      {K::Geolocation, true, true, std::nullopt, D::Deny},
      {K::Geolocation, true, true, true, D::Deny},
      {K::Other, true, true, std::nullopt, D::Deny},
      {K::Other, true, true, true, D::Deny},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_permission(c.kind, c.top_frame, c.app_origin, c.remembered), c.decision)
        << "kind " << static_cast<int>(c.kind) << " top " << c.top_frame << " app " << c.app_origin
        << " remembered " << (c.remembered ? (*c.remembered ? "yes" : "no") : "none");
  }
}

// The kinds that the table above never answers with Ask have no question text.
TEST(MediaPermissions, Questions) {
  EXPECT_EQ(permission_question(K::Microphone, "Orvel"), "Allow Orvel to use your microphone?");
  EXPECT_EQ(permission_question(K::Camera, "Orvel"), "Allow Orvel to use your camera?");
  EXPECT_EQ(permission_question(K::Screen, "Orvel"), "Allow Orvel to use your screen?");
  EXPECT_EQ(permission_question(K::ClipboardRead, "Orvel"), std::nullopt);
  EXPECT_EQ(permission_question(K::Geolocation, "Orvel"), std::nullopt);
}

// A user who answers when the test says so.
struct User {
  // Entries are never removed, so the size is the number of questions put so far.
  std::vector<K> asked;
  // Callbacks still waiting for an answer, oldest first.
  std::vector<std::function<void(bool)>> open;
  // The returned function keeps a pointer to this User, which must therefore outlive its use by
  // the consent object.
  MediaConsent::AskUser ask() {
    return [this](K kind, std::function<void(bool)> answer) {
      asked.push_back(kind);
      open.push_back(std::move(answer));
    };
  }
  // Answers the oldest open question; calling it with none open is not allowed, as front() needs
  // an element.
  void answer(bool allowed) {
    // Taken out of the list before it is called, because the reply may put the next question, and
    // that push_back could move the list's elements while one of them is running.
    auto reply = std::move(open.front());
    open.erase(open.begin());
    reply(allowed);
  }
};

struct Outcome {
  // Stays empty until the callback runs, so a test can tell "not answered yet" from "refused".
  std::optional<bool> value;
  // Writes through this, so the Outcome must stay where it is until the answer has come.
  std::function<void(bool)> done() {
    return [this](bool allowed) { value = allowed; };
  }
};

TEST(MediaConsent, AsksOncePerKindAndRemembersForTheRun) {
  User user;
  auto consent = MediaConsent::create(user.ask());
  Outcome first, second, third;
  consent->request({K::Microphone}, true, true, first.done());
  // A second request while the question is on screen waits for the same answer.
  consent->request({K::Microphone}, true, true, second.done());
  EXPECT_EQ(user.asked, std::vector<K>{K::Microphone});
  // Tests that the optional is empty; a refusal that had already arrived would fail here, since an
  // optional holding false converts to true.
  EXPECT_FALSE(first.value);
  EXPECT_FALSE(second.value);
  user.answer(true);
  EXPECT_EQ(first.value, true);
  EXPECT_EQ(second.value, true);
  consent->request({K::Microphone}, true, true, third.done());
  // No user.answer() came before this: the remembered yes is delivered during the request itself.
  EXPECT_EQ(third.value, true);
  EXPECT_EQ(user.asked.size(), 1u);
}

TEST(MediaConsent, DenialHoldsAndEachKindIsAskedOnItsOwn) {
  User user;
  auto consent = MediaConsent::create(user.ask());
  Outcome both, camera_again, microphone_alone;
  // Microphone and camera at once: one question after the other; one no refuses the request.
  consent->request({K::Microphone, K::Camera}, true, true, both.done());
  EXPECT_EQ(user.asked, std::vector<K>{K::Microphone});
  user.answer(true);
  // The yes for the microphone led straight to the camera question, while the request as a whole
  // is still open.
  EXPECT_EQ(user.asked, (std::vector<K>{K::Microphone, K::Camera}));
  EXPECT_FALSE(both.value);
  user.answer(false);
  EXPECT_EQ(both.value, false);
  consent->request({K::Camera}, true, true, camera_again.done());
  EXPECT_EQ(camera_again.value, false);
  // The microphone's yes was kept although the request it belonged to was refused, so answers are
  // remembered by kind and not by request.
  consent->request({K::Microphone}, true, true, microphone_alone.done());
  EXPECT_EQ(microphone_alone.value, true);
  EXPECT_EQ(user.asked.size(), 2u);
}

TEST(MediaConsent, FramesOtherOriginsAndEmptyRequestsAreRefusedUnasked) {
  User user;
  auto consent = MediaConsent::create(user.ask());
  Outcome frame, elsewhere, empty, clipboard;
  consent->request({K::Microphone}, false, true, frame.done());
  consent->request({K::Camera}, true, false, elsewhere.done());
  // A request that names no kind is refused, not granted for want of anything to deny.
  consent->request({}, true, true, empty.done());
  consent->request({K::ClipboardRead}, true, true, clipboard.done());
  EXPECT_EQ(frame.value, false);
  EXPECT_EQ(elsewhere.value, false);
  EXPECT_EQ(empty.value, false);
  EXPECT_EQ(clipboard.value, true);
  // Covers the clipboard too: it was granted, yet without a question.
  EXPECT_TRUE(user.asked.empty());
}

}  // namespace
}  // namespace orvel
