#include "wgengine/magicsock/batchio.h"

#include <gtest/gtest.h>

#include "testing/loop.h"

namespace magicsock {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

udp::socket Bound(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.non_blocking(true);
  return s;
}

// A datagram whose bytes tell its index, so that a lost, merged, split or
// reordered one shows.
std::vector<uint8_t> Datagram(size_t index, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; i++) d[i] = static_cast<uint8_t>(index * 7 + i);
  return d;
}

// Both ways through the kernel: with segmentation offload (where the kernel
// has it) and with the plain one-message-per-datagram path it falls back to.
class UDPBatchIOTest : public ::testing::TestWithParam<bool> {};

TEST_P(UDPBatchIOTest, BatchesKeepDatagramsWholeAndInOrder) {
  const bool offload = GetParam();
  asio::io_context io;
  udp::socket a = Bound(io), b = Bound(io);
  UDPBatchIO tx(offload), rx(offload);
  tx.Prepare(a);
  rx.Prepare(b);
#ifdef __linux__
  EXPECT_EQ(tx.SendOffload(), offload);
  EXPECT_EQ(rx.ReceiveOffload(), offload);
#endif
  // Runs of equal sizes broken by shorter and longer ones, more than one
  // segmented message holds, and a datagram larger than the segments before.
  std::vector<size_t> sizes;
  for (int i = 0; i < 70; i++) sizes.push_back(1312);
  sizes.insert(sizes.end(), {500, 1312, 1312, 60, 1400, 1400, 1});
  for (int i = 0; i < 5; i++) sizes.push_back(1312);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::span<const uint8_t>> spans;
  for (size_t i = 0; i < sizes.size(); i++) sent.push_back(Datagram(i, sizes[i]));
  for (const auto& d : sent) spans.push_back(d);

  boost::system::error_code ec;
  EXPECT_EQ(tx.Send(a, b.local_endpoint(), spans, ec), sent.size());
  EXPECT_FALSE(ec) << ec.message();

  std::vector<std::vector<uint8_t>> got;
  size_t batches = 0;
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    std::vector<ReceivedDatagram> batch;
    while (got.size() < sent.size()) {
      const boost::system::error_code rec = co_await rx.Receive(b, batch);
      if (rec) ADD_FAILURE() << rec.message();
      if (rec) co_return;
      batches++;
      for (const auto& d : batch) {
        EXPECT_EQ(d.from, a.local_endpoint());
        got.emplace_back(d.bytes.begin(), d.bytes.end());
      }
    }
  });
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
  // Everything was waiting: far fewer reads than datagrams.
  EXPECT_LT(batches, sent.size() / 2);
}

TEST_P(UDPBatchIOTest, ErrorsAndOversizedDatagrams) {
  asio::io_context io;
  udp::socket a = Bound(io), b = Bound(io);
  UDPBatchIO tx(GetParam()), rx(GetParam());
  tx.Prepare(a);
  rx.Prepare(b);
  // Too large for any path: the error says so and nothing counts as sent.
  const std::vector<uint8_t> huge(70000);
  const std::span<const uint8_t> one[] = {huge};
  boost::system::error_code ec;
  EXPECT_EQ(tx.Send(a, b.local_endpoint(), one, ec), 0u);
  EXPECT_TRUE(ec);

  // A closed socket ends the receiver with an error instead of a hang.
  b.close();
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    std::vector<ReceivedDatagram> batch;
    const boost::system::error_code rec = co_await rx.Receive(b, batch);
    EXPECT_TRUE(rec);
    EXPECT_TRUE(batch.empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Offload, UDPBatchIOTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

}  // namespace
}  // namespace magicsock
