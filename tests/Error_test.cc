/*
 * Checks that a PosixError's message is the given context, a colon and a space, then the system's
 * text for the errno value, with no full stop; the connection-failure cases expect the same
 * wording on every host, Windows included.
 */
#include "base/Error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PosixError, NamesTheContextAndTheReasonWithoutFullStop) {
  const std::string text = idx::PosixError("Cannot write file \"x\"", ENOSPC).what();
  EXPECT_EQ(text, "Cannot write file \"x\": No space left on device");
}

// The reasons a client's connection fails for read the same on every host.
TEST(PosixError, ConnectionFailuresReadAlikeEverywhere) {
  static const struct {
    int err;
    const char* reason;
  } cases[] = {
      {ECONNREFUSED, "Connection refused"}, {ECONNRESET, "Connection reset by peer"},
      {ETIMEDOUT, "Connection timed out"},  {ENETUNREACH, "Network is unreachable"},
      {EHOSTUNREACH, "No route to host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(idx::PosixError("cannot connect", c.err).what()),
              std::string("cannot connect: ") + c.reason);
  }
}

}  // namespace
