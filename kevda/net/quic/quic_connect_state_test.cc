/*
 * Checks MapQuicCloseCode against literal numbers, so a changed pool constant fails here too.
 */
#include "kevda/net/quic/quic_connect_state.h"

#include <gtest/gtest.h>

namespace kevda::net {
namespace {

TEST(MapQuicCloseCodeTest, FollowsTheDocumentedTable) {
  struct Case {
    int code;
    QuicConnectState previous;
    int32_t pool_code;
    int32_t detail;
  };
  // Code 7 is in no row of the header's table and takes the final return, -204. kDisconnected maps
  // like kConnecting, since only kConnected is singled out.
  const Case cases[] = {
      {0, kConnecting, 0, 0},      {0, kConnected, 0, 0},
      {1, kConnecting, -298, 1},   {2, kConnecting, -204, 2},
      {3, kConnecting, -204, 3},   {4, kConnecting, -298, 4},
      {5, kConnecting, -298, 5},   {7, kConnecting, -204, 7},
      {1, kConnected, -403, 1},    {3, kConnected, -403, 3},
      {4, kConnected, -403, 4},    {6, kConnected, -403, 6},
      {5, kDisconnected, -298, 5}, {2, kDisconnected, -204, 2},
  };
  for (const Case& c : cases) {
    const PoolCloseCodes codes = MapQuicCloseCode(c.code, c.previous);
    // Code and state are printed because all rows fail on the same line.
    EXPECT_EQ(codes.code, c.pool_code) << c.code << " " << c.previous;
    EXPECT_EQ(codes.detail, c.detail) << c.code << " " << c.previous;
  }
}

}  // namespace
}  // namespace kevda::net
