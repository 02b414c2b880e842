#include "platform/gtk/gobject_ref.h"

#include <gtest/gtest.h>

#include <utility>

namespace orvel {
namespace {

// Counts an object's references and sees it finalised, so that a missing or extra unref in an
// owner shows as a wrong count instead of a leak or a crash somewhere later.
struct Watched {
  GObject* object;
  bool finalised = false;

  explicit Watched(GType type) : object(static_cast<GObject*>(g_object_new(type, nullptr))) {
    g_object_weak_ref(
        object, [](gpointer data, GObject*) { static_cast<Watched*>(data)->finalised = true; },
        this);
  }
  guint refs() const { return finalised ? 0 : g_atomic_int_get(&object->ref_count); }
};

TEST(GObjectRef, AdoptTakesOverTheReferenceAndDropsItOnce) {
  Watched watched(G_TYPE_OBJECT);
  {
    auto owner = GObjectRef<GObject>::adopt(watched.object);
    EXPECT_EQ(owner.get(), watched.object);
    EXPECT_EQ(watched.refs(), 1u);
  }
  EXPECT_TRUE(watched.finalised);
}

TEST(GObjectRef, AdoptSinksAFloatingReference) {
  Watched watched(G_TYPE_INITIALLY_UNOWNED);
  ASSERT_TRUE(g_object_is_floating(watched.object));
  {
    auto owner = GObjectRef<GObject>::adopt(watched.object);
    EXPECT_FALSE(g_object_is_floating(watched.object));
    EXPECT_EQ(watched.refs(), 1u);
  }
  EXPECT_TRUE(watched.finalised);
}

TEST(GObjectRef, RefAddsItsOwnReference) {
  Watched watched(G_TYPE_OBJECT);
  {
    auto owner = GObjectRef<GObject>::ref(watched.object);
    EXPECT_EQ(watched.refs(), 2u);
  }
  EXPECT_EQ(watched.refs(), 1u);
  g_object_unref(watched.object);
  EXPECT_TRUE(watched.finalised);
}

TEST(GObjectRef, MovesCarryTheOneReference) {
  Watched first(G_TYPE_OBJECT);
  Watched second(G_TYPE_OBJECT);
  auto a = GObjectRef<GObject>::adopt(first.object);
  GObjectRef<GObject> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(first.refs(), 1u);
  // Assigning over an owner drops what it held.
  b = GObjectRef<GObject>::adopt(second.object);
  EXPECT_TRUE(first.finalised);
  EXPECT_EQ(second.refs(), 1u);
  // A self-move keeps the reference.
  GObjectRef<GObject>& same = b;
  b = std::move(same);
  EXPECT_EQ(second.refs(), 1u);
  b.reset();
  EXPECT_TRUE(second.finalised);
}

TEST(GObjectRef, ReleaseHandsTheReferenceOver) {
  Watched watched(G_TYPE_OBJECT);
  GObject* taken = nullptr;
  {
    auto owner = GObjectRef<GObject>::adopt(watched.object);
    taken = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(watched.refs(), 1u);
  g_object_unref(taken);
  EXPECT_TRUE(watched.finalised);
}

TEST(GObjectRef, NullIsAnEmptyOwner) {
  EXPECT_FALSE(GObjectRef<GObject>::adopt(nullptr));
  EXPECT_FALSE(GObjectRef<GObject>::ref(nullptr));
  GObjectRef<GObject> empty;
  empty.reset();
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(GErrorSlot, FreesWhatTheCallFilledIn) {
  // The leak check of the sanitizer build sees an error left unfreed.
  GErrorSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  g_set_error_literal(slot.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "gone");
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_STREQ(slot.get()->message, "gone");
}

TEST(FreeWith, OwnsAGlibString) {
  GCharPtr text(g_strdup_printf("%d-%s", 7, "x"));
  EXPECT_STREQ(text.get(), "7-x");
}

}  // namespace
}  // namespace orvel
