/*
 * Builds netlink bytes by hand with NlWriter in the kernel's host-order layout and checks the
 * parsers against them. One test decodes a link, a point-to-point address and a multipath route
 * from a single datagram; the other corrupts length fields, truncates a good message at every
 * byte, and feeds wrong-sized addresses, an over-long prefix and an oversized hop, expecting an
 * error each time.
 */
#include "net/netmon/netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

namespace netmon::netlink {
namespace {

// Builds netlink bytes in host order: headers, attributes and raw values.
class NlWriter {
 public:
  template <class T>
  NlWriter& Raw(const T& v) {
    // Copies the object's bytes as they lie in memory, then pads to 4 as the kernel does.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
    return Pad();
  }
  NlWriter& Attr(uint16_t type, std::vector<uint8_t> value) {
    // RTA_LENGTH counts the 4-byte header plus the value but not the padding: "eth0\0" gives
    // rta_len 9 and 12 bytes written.
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(value.size())), type};
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    bytes_.insert(bytes_.end(), p, p + sizeof a);
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return Pad();
  }
  NlWriter& U32Attr(uint16_t type, uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return Attr(type, b);
  }
  // Wraps everything written so far into one message of `type`.
  std::vector<uint8_t> Message(uint16_t type) const {
    // The body is already padded, so the length is a multiple of 4 and concatenated messages need
    // no padding between them.
    nlmsghdr h{static_cast<uint32_t>(NLMSG_HDRLEN + bytes_.size()), type, 0, 1, 0};
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  NlWriter& Pad() {
    bytes_.resize((bytes_.size() + 3) & ~size_t{3});
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

TEST(NetlinkParse, DecodesLinkAddressAndMultipathRoute) {
  ifinfomsg link{};
  link.ifi_index = 3;
  link.ifi_flags = IFF_UP | IFF_RUNNING;
  auto linkMsg = NlWriter()
                     .Raw(link)
                     .Attr(IFLA_IFNAME, {'e', 't', 'h', '0', 0})
                     .U32Attr(IFLA_MTU, 1500)
                     .Attr(IFLA_ADDRESS, {2, 0, 0, 0, 0, 1})
                     .Message(RTM_NEWLINK);

  // Fields in order: family, prefix length, flags, scope, interface index.
  ifaddrmsg addr{AF_INET, 24, 0, RT_SCOPE_UNIVERSE, 3};
  // A point-to-point link: IFA_ADDRESS is the far end, IFA_LOCAL ours.
  auto addrMsg = NlWriter()
                     .Raw(addr)
                     .Attr(IFA_ADDRESS, {10, 0, 0, 1})
                     .Attr(IFA_LOCAL, {10, 0, 0, 2})
                     .U32Attr(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)
                     .Message(RTM_NEWADDR);

  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = RTN_UNICAST;
  NlWriter hop;
  rtnexthop nh{};
  nh.rtnh_ifindex = 7;
  hop.Raw(nh).Attr(RTA_GATEWAY, {192, 0, 2, 1});
  std::vector<uint8_t> hops = hop.bytes();
  // rtnh_len must cover the hop's nested attributes, so it is patched in after they are written:
  // an 8-byte rtnexthop plus an 8-byte RTA_GATEWAY gives 16.
  reinterpret_cast<rtnexthop*>(hops.data())->rtnh_len = static_cast<unsigned short>(hops.size());
  auto routeMsg = NlWriter().Raw(rt).U32Attr(RTA_PRIORITY, 5).Attr(RTA_MULTIPATH, hops).Message(RTM_NEWROUTE);

  std::vector<uint8_t> datagram = linkMsg;
  datagram.insert(datagram.end(), addrMsg.begin(), addrMsg.end());
  datagram.insert(datagram.end(), routeMsg.begin(), routeMsg.end());
  auto msgs = SplitMessages(datagram);
  ASSERT_TRUE(msgs.ok()) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 3u);

  auto l = ParseLink((*msgs)[0].body);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->index, 3);
  EXPECT_EQ(l->name, "eth0");
  EXPECT_EQ(l->mtu, 1500u);
  EXPECT_EQ(l->hardwareAddr, (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(l->flags, unsigned(IFF_UP | IFF_RUNNING));

  auto a = ParseAddress((*msgs)[1].body);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->prefix.String(), "10.0.0.2/24");
  EXPECT_EQ(a->index, 3);
  EXPECT_EQ(a->flags, unsigned(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE));

  auto r = ParseRoute((*msgs)[2].body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dstLen, 0);
  // With no RTA_OIF, the interface and gateway come from the first multipath hop.
  EXPECT_EQ(r->oif, 7);
  EXPECT_EQ(r->gateway.String(), "192.0.2.1");
  EXPECT_EQ(r->priority, 5u);
  EXPECT_EQ(r->table, unsigned(RT_TABLE_MAIN));
}

TEST(NetlinkParse, MalformedBytesAreErrorsNeverReadsPastTheEnd) {
  ifaddrmsg addr{AF_INET6, 64, 0, 0, 2};
  const auto good = NlWriter().Raw(addr).Attr(IFA_ADDRESS, std::vector<uint8_t>(16, 0x20)).Message(RTM_NEWADDR);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t offset;  // of a 16-bit length field to overwrite
    uint32_t length;
  };
  const Case cases[] = {
      {"message longer than the datagram", good, 0, uint32_t(good.size() + 4)},
      {"message shorter than its header", good, 0, 8},
      {"zero-length attribute (would loop)", good, NLMSG_HDRLEN + NLMSG_ALIGN(sizeof addr), 0},
      {"attribute past the message", good, NLMSG_HDRLEN + NLMSG_ALIGN(sizeof addr), 200},
  };
  for (const auto& c : cases) {
    auto b = c.bytes;
    if (c.offset == 0) {
      std::memcpy(b.data(), &c.length, 4);
    } else {
      const uint16_t l16 = static_cast<uint16_t>(c.length);
      std::memcpy(b.data() + c.offset, &l16, 2);
    }
    auto msgs = SplitMessages(b);
    // Each case passes either by failing at the framing or by some message body failing to parse.
    if (!msgs.ok()) continue;  // rejected at the framing
    bool failed = false;
    for (const auto& m : *msgs) failed |= !ParseAddress(m.body).ok();
    EXPECT_TRUE(failed) << c.name;
  }

  // Truncated anywhere: an error, never a crash.
  for (size_t n = 0; n < good.size(); n++) {
    // Only n=0 gets past the framing, as an empty list of messages; every other length leaves a
    // header claiming more bytes than there are.
    auto msgs = SplitMessages(std::span<const uint8_t>(good.data(), n));
    if (msgs.ok()) {
      for (const auto& m : *msgs) EXPECT_FALSE(ParseAddress(m.body).ok()) << n;
    }
  }
  // Wrong-sized address values and an over-long prefix.
  addr.ifa_prefixlen = 129;
  // 129 exceeds the 128 bits of an IPv6 address.
  EXPECT_FALSE(ParseAddress(NlWriter().Raw(addr).Attr(IFA_ADDRESS, std::vector<uint8_t>(16)).bytes()).ok());
  addr.ifa_prefixlen = 64;
  // A 4-byte value for an IPv6 address reads as the zero Addr, so the message has no address at
  // all.
  EXPECT_FALSE(ParseAddress(NlWriter().Raw(addr).Attr(IFA_ADDRESS, std::vector<uint8_t>(4)).bytes()).ok());
  // A multipath hop that claims more than there is.
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rtnexthop nh{};
  nh.rtnh_len = 64;
  std::vector<uint8_t> hop(reinterpret_cast<uint8_t*>(&nh), reinterpret_cast<uint8_t*>(&nh) + sizeof nh);
  // The hop claims 64 bytes but the attribute holds only its 8-byte header.
  EXPECT_FALSE(ParseRoute(NlWriter().Raw(rt).Attr(RTA_MULTIPATH, hop).bytes()).ok());
}

}  // namespace
}  // namespace netmon::netlink
