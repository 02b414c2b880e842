/*
 * Checks that functions of a shared library can be looked up by name at run time and called
 * through typed pointers. load_functions fills a whole table in one call; the second test opens
 * the library and drives the binder itself to see what a failure leaves behind.
 */
#include "support/deferred_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvel {
namespace {

TEST(DeferredLibrary, BindsTheFunctionsItIsAskedFor) {
  // The C library is always there; what is bound must be the function itself.
  struct Table {
    // The type comes from the header's own declaration, so the pointer keeps the right signature.
    decltype(&::strlen) length = nullptr;
    decltype(&::strcmp) compare = nullptr;
  };
  auto table = load_functions<Table>("libc.so.6", [](FunctionBinder& bind, Table& t) {
    bind("strlen", t.length);
    bind("strcmp", t.compare);
  });
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->length("deferred"), 8u);
  EXPECT_LT(table->compare("a", "b"), 0);
}

TEST(DeferredLibrary, FailuresNameTheLibraryAndTheFunction) {
  auto missing = DeferredLibrary::open("liborvel-no-such-library.so.7");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the system's own reason follows it and may vary.
  EXPECT_EQ(missing.error().message.rfind("could not load liborvel-no-such-library.so.7: ", 0), 0u)
      << missing.error().message;

  auto library = DeferredLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error().message;
  decltype(&::strlen) length = nullptr;
  decltype(&::strlen) absent = nullptr;
  decltype(&::strcmp) compare = nullptr;
  FunctionBinder bind(*library);
  // The first failure is kept and nothing after it is bound.
  bind("strlen", length);
  bind("orvel_no_such_function", absent);
  bind("strcmp", compare);
  ASSERT_FALSE(bind.result());
  EXPECT_EQ(bind.result().error().message, "libc.so.6 has no function orvel_no_such_function");
  EXPECT_NE(length, nullptr);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(compare, nullptr);
}

}  // namespace
}  // namespace orvel
