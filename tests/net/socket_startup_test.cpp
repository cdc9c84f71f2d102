#include "net/socket_startup.h"

#include <gtest/gtest.h>

namespace netvane {
namespace {

TEST(SocketStartup, StartsAreCountedSoOneOwnerStoppingLeavesTheOtherRunning) {
  while (SocketsStarted()) StopSockets();
  ASSERT_TRUE(StartSockets());  // the engine object
  ASSERT_TRUE(StartSockets());  // the mail object in the same process
  StopSockets();
  EXPECT_TRUE(SocketsStarted());
  StopSockets();
  EXPECT_FALSE(SocketsStarted());
  StopSockets();  // one stop too many changes nothing
  EXPECT_FALSE(SocketsStarted());
  ASSERT_TRUE(StartSockets());
  EXPECT_TRUE(SocketsStarted());
  StopSockets();
}

TEST(SocketStartup, AFailedStartCountsNothing) {
  while (SocketsStarted()) StopSockets();
  SimulateSocketStartFailure(true);
  EXPECT_FALSE(StartSockets());
  EXPECT_FALSE(SocketsStarted());
  SimulateSocketStartFailure(false);
}

}  // namespace
}  // namespace netvane
