// errors_test.cpp - the message table and the location of a call site.
#include "runtime/errors.h"

#include <gtest/gtest.h>

using namespace runtime;

namespace {

TEST(ErrorsTest, MessagesAndFallback) {
  EXPECT_EQ(error_message(14), "Platz f\x81r Zeichenkette nicht ausreichend");
  EXPECT_EQ(error_message(55),
            "Datei bereits ge\x94"
            "ffnet");
  EXPECT_EQ(error_message(76), "Pfad nicht gefunden");
  for (int unknown : {0, 1, 6, 100, 255}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(error_message(unknown), "Fehler kann nicht ausgegeben werden");
  }
}

// Each call site gets its own location; raise_error carries the number.
TEST(ErrorsTest, RaiseCarriesNumberAndSite) {
  std::uint32_t first = 0, second = 0;
  try {
    raise_error(53);
  } catch (const run_end& end) {
    EXPECT_EQ(end.how, run_end::kind::error);
    EXPECT_EQ(end.number, 53);
    first = end.location;
  }
  try {
    raise_error(53);
  } catch (const run_end& end) {
    second = end.location;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(first >> 16, second >> 16);
}

}  // namespace
