#include "base/Error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PosixError, NamesTheContextAndTheReasonWithoutFullStop) {
  const std::string text = idx::PosixError("Cannot write file \"x\"", ENOSPC).what();
  EXPECT_EQ(text, "Cannot write file \"x\": No space left on device");
}

}  // namespace
