// Our device against Debian's wireguard-go, an independent implementation,
// over a veth pair into a network namespace. The test process moves itself
// into a private network namespace first, so the host's network is never
// touched. Needs root, wireguard-go, wg and ip; skips otherwise.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "inner_packets.h"
#include "support/process.h"
#include "udp_bind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"

namespace wginterop {
namespace {

using wireguard::Key;
using namespace std::chrono_literals;

// Inner tunnel addresses. kForeignAddr is also put on the peer's interface, but the peer config
// our device builds allows only kTheirAddr/32, so packets from it must be dropped.
constexpr char kOurAddr[] = "10.77.0.1";
constexpr char kTheirAddr[] = "10.77.0.2";
constexpr char kForeignAddr[] = "10.77.0.3";
// Outer addresses: ours sits on the veth "a" end in this namespace, and theirs on the "b" end
// inside ns_.
constexpr char kOurOuter[] = "192.168.77.1";
constexpr char kTheirOuter[] = "192.168.77.2";
constexpr int kTheirPort = 51820;
// Must match the 9999 written into kUdpClient.
constexpr uint16_t kEchoPort = 9999;

// Sends one UDP datagram of 1392 bytes (a full 1420-byte packet) from argv[1]
// to argv[2]:9999 once a second until an answer comes, and reports whether
// the answer is the datagram reversed.
constexpr char kUdpClient[] = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.settimeout(1.0)
payload = bytes(i % 251 for i in range(1392))
for _ in range(int(sys.argv[3])):
    s.sendto(payload, (sys.argv[2], 9999))
    try:
        data, _ = s.recvfrom(65535)
    except socket.timeout:
        continue
    print("OK", len(data), data == payload[::-1], flush=True)
    sys.exit(0)
print("TIMEOUT", flush=True)
sys.exit(1)
)";

bool HaveTool(const char* name) { return !testsupport::FindTool(name).empty(); }

// Runs a shell command, its output discarded; true when it succeeds.
bool Sh(const std::string& command) { return testsupport::Shell(command + " >/dev/null 2>&1").has_value(); }

// Only the public half is kept, so no party in the test can complete a handshake as this key.
Key RandomPublicKey() { return wireguard::PublicKeyOf(wireguard::GeneratePrivateKey()); }

class WireGuardGoInterop : public ::testing::Test {
 protected:
  // Runs once before all tests. unshare moves the whole process into a new network namespace, so
  // every later ip command, including "ip netns add", acts inside it. When a tool is missing it
  // returns with ready_ still false, and SetUp skips before it looks at ready_.
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !HaveTool("wireguard-go") || !HaveTool("wg") || !HaveTool("ip") ||
        access("/dev/net/tun", F_OK) != 0) {
      return;
    }
    // Everything this test creates lives in a namespace of its own.
    ready_ = unshare(CLONE_NEWNET) == 0 && Sh("ip link set lo up");
  }

  void SetUp() override {
    // The prerequisites are checked again for each test, so a missing one skips the test rather
    // than failing on ready_.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"wireguard-go", "wg", "ip"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (apt-get install wireguard-go wireguard-tools iproute2)";
    if (access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    ASSERT_TRUE(ready_) << "could not enter a private network namespace";

    // The tag is unique per process and per test. For pid 123456 in the third test it is
    // "23456x2", giving names such as "bwv23456x2a", within Linux's 15-character limit on
    // interface names.
    static int counter = 0;
    std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    ns_ = "brimwg" + tag;
    iface_ = "bwg" + tag;
    veth_ = "bwv" + tag;
    dir_ = "/tmp/brimwg" + tag;
    ASSERT_TRUE(Sh("mkdir -p " + dir_));
    ASSERT_TRUE(Sh("ip netns add " + ns_));
    // Set as soon as the namespace exists, so TearDown deletes it even when a later ASSERT ends
    // SetUp early.
    ns_created_ = true;
    // Both ends get /24 addresses in the same subnet, so the two outer addresses reach each other
    // directly over the pair.
    ASSERT_TRUE(Sh("ip link add " + veth_ + "a type veth peer name " + veth_ + "b"));
    ASSERT_TRUE(Sh("ip link set " + veth_ + "b netns " + ns_));
    ASSERT_TRUE(Sh("ip addr add " + std::string(kOurOuter) + "/24 dev " + veth_ + "a"));
    ASSERT_TRUE(Sh("ip link set " + veth_ + "a up"));
    ASSERT_TRUE(Sh(In("ip addr add " + std::string(kTheirOuter) + "/24 dev " + veth_ + "b")));
    ASSERT_TRUE(Sh(In("ip link set " + veth_ + "b up")));
    ASSERT_TRUE(Sh(In("ip link set lo up")));

    // The bind registers their outer address under their public key; the peer lookup later finds
    // it by that key. peer_key_ starts as their real key, and WrongKeysAreRefused replaces it.
    their_private_ = wireguard::GeneratePrivateKey();
    their_public_ = wireguard::PublicKeyOf(their_private_);
    our_private_ = wireguard::GeneratePrivateKey();
    bind_ = std::make_unique<UdpBind>(kOurOuter);
    bind_->SetPeerAddress(their_public_, kTheirOuter, kTheirPort);
    peer_key_ = their_public_;
  }

  void TearDown() override {
    // Child processes are stopped before the device is destroyed and the namespace is deleted.
    for (auto& helper : helpers_) helper->Terminate(5s);
    if (wg_) wg_->Terminate(5s);
    device_.reset();
    if (ns_created_) Sh("ip netns del " + ns_);
    if (!veth_.empty()) Sh("ip link del " + veth_ + "a");
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Wraps a command so that it runs inside ns_.
  std::string In(const std::string& command) { return "ip netns exec " + ns_ + " " + command; }

  // Starts wireguard-go in the namespace, knowing us as `our_key_for_them`.
  void StartWireGuardGo(const Key& our_key_for_them) {
    // WG_PROCESS_FOREGROUND=1 keeps wireguard-go in the foreground, where Process can track and
    // terminate it.
    wg_ = std::make_unique<testsupport::Process>(
        "wireguard-go", "wireguard-go", std::vector<std::string>{iface_}, dir_ + "/wireguard-go.log",
        testsupport::ProcessOptions{.env = {"WG_PROCESS_FOREGROUND=1"}, .netns = ns_});
    std::string sock = "/var/run/wireguard/" + iface_ + ".sock";
    // Polls up to 100 × 50 ms = 5 s for the control socket, which must exist before "wg set" can
    // configure the interface.
    for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << wg_->Describe();
    // "wg set private-key" takes a file path, so the key is written to a file first.
    std::ofstream(dir_ + "/key") << wireguard::KeyToBase64(their_private_) << "\n";
    // They accept only kOurAddr/32 from `our_key_for_them` and send to our bind's port. Passing
    // any other key makes them expect a different peer.
    ASSERT_TRUE(Sh(In("wg set " + iface_ + " private-key " + dir_ + "/key listen-port " +
                      std::to_string(kTheirPort) + " peer " + wireguard::KeyToBase64(our_key_for_them) +
                      " allowed-ips " + kOurAddr + "/32 endpoint " + kOurOuter + ":" +
                      std::to_string(bind_->port()))));
    ASSERT_TRUE(Sh(In("ip addr add " + std::string(kTheirAddr) + "/24 dev " + iface_)));
    // The whole /24 routes into the tunnel, so packets from kForeignAddr are encrypted to us like
    // the rest.
    ASSERT_TRUE(Sh(In("ip addr add " + std::string(kForeignAddr) + "/24 dev " + iface_)));
    // 1420 bytes is the full size the tests send: 1392 bytes of UDP data, plus 8 bytes of UDP
    // header, plus 20 bytes of IP header.
    ASSERT_TRUE(Sh(In("ip link set " + iface_ + " mtu 1420 up")));
  }

  // Resets wg_ so that StartWireGuardGo can run again within the same test.
  void StopWireGuardGo() {
    wg_->Terminate(5s);
    wg_.reset();
  }

  // Our device, knowing the peer at kTheirAddr as `peer_key_`.
  void StartDevice(wireguard::DeviceOptions options = {}) {
    // A new device starts with fresh metrics. It sends and receives through *bind_, which must
    // outlive it, so device_ is reset before bind_ goes.
    device_ = std::make_unique<wireguard::Device>(*bind_, std::move(options));
    device_->SetPrivateKey(our_private_);
    // Only peer_key_ is known. Its endpoint is found by writing the key in hex, which
    // UdpBind::ParseEndpoint maps back to the address from SetPeerAddress.
    device_->SetPeerLookupFunc([this](const Key& key) -> std::optional<wireguard::PeerConfig> {
      if (key != peer_key_) return std::nullopt;
      auto endpoint = bind_->ParseEndpoint(wireguard::KeyToHex(key));
      if (!endpoint) return std::nullopt;
      return wireguard::PeerConfig{{*wireguard::Prefix::Parse(std::string(kTheirAddr) + "/32")}, {}, *endpoint};
    });
    device_->SetPeerByDestinationFunc([this](auto&, const wireguard::IPAddr& dst, auto) -> std::optional<Key> {
      if (wireguard::Prefix::Parse("10.77.0.0/24")->Contains(dst)) return peer_key_;
      return std::nullopt;
    });
    // Up() returns an error value, and a false one means success.
    ASSERT_FALSE(device_->Up());
  }

  // Answers UDP to our echo port with the payload reversed; keeps the rest.
  void OnInbound(std::vector<uint8_t> packet) {
    // Every opened packet is kept before filtering, so tests can search and count them.
    inbound_.push_back(packet);
    auto parsed = ParseIpv4(packet);
    // Protocol 17 is UDP, and 8 bytes is its header (source port, destination port, length,
    // checksum).
    if (!parsed || parsed->protocol != 17 || parsed->payload.size() < 8) return;
    const auto& udp = parsed->payload;
    uint16_t src_port = uint16_t(udp[0] << 8 | udp[1]), dst_port = uint16_t(udp[2] << 8 | udp[3]);
    if (dst_port != kEchoPort) return;
    // The range from rbegin() to rend() - 8 walks from the last byte back to offset 8. It yields
    // the UDP data reversed without its header: data 0,1,2 gives 2,1,0, which is what the client
    // compares with payload[::-1].
    std::vector<uint8_t> reply(udp.rbegin(), udp.rend() - 8);
    device_->SendPacket(UdpPacket(kOurAddr, kEchoPort, parsed->src, src_port, reply));
  }

  // Runs our side (datagrams in, timers) until `done` or the timeout.
  bool Drive(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      bind_->ReceiveInto(*device_, 10, [this](std::span<const uint8_t> p) { OnInbound({p.begin(), p.end()}); });
      device_->Tick();
    }
    return done();
  }

  // The client runs inside ns_ and binds `from`, so its datagrams leave with that source address.
  // It waits 1 s per try, so `tries` bounds its run. Each log file is numbered by the helper's
  // position.
  testsupport::Process& StartUdpClient(const std::string& from, int tries = 10) {
    helpers_.push_back(std::make_unique<testsupport::Process>(
        "udp-client", "/usr/bin/python3",
        std::vector<std::string>{"-c", kUdpClient, from, kOurAddr, std::to_string(tries)},
        dir_ + "/client-" + std::to_string(helpers_.size()) + ".log", testsupport::ProcessOptions{.netns = ns_}));
    return *helpers_.back();
  }

  // Runs a UDP client in the namespace to completion; gives its output.
  std::string UdpRoundTrip(const std::string& from, std::chrono::seconds timeout = 15s) {
    testsupport::Process& client = StartUdpClient(from);
    // Nothing else reads our socket, so our side must be driven while the client runs.
    Drive([&] { return !client.Running(); }, timeout);
    if (client.Running()) client.Terminate(5s);
    return client.Stdout() + client.Stderr();
  }

  // Looks for an ICMP (protocol 1) echo reply (type 0) from kTheirAddr whose identifier, in bytes
  // 4–5, equals `id`. A wrong size fails the EXPECT but still counts as a reply.
  bool EchoReplied(uint16_t id, size_t size) {
    for (const auto& p : inbound_) {
      auto parsed = ParseIpv4(p);
      if (parsed && parsed->protocol == 1 && parsed->src == kTheirAddr && parsed->payload.size() >= 8 &&
          parsed->payload[0] == 0 && (parsed->payload[4] << 8 | parsed->payload[5]) == id) {
        EXPECT_EQ(p.size(), size);
        return true;
      }
    }
    return false;
  }

  size_t TransportDatagramsReceived() const {
    size_t n = 0;
    // Counts datagrams shaped like transport data messages: type byte 4, and at least 32 bytes (a
    // 16-byte header and a 16-byte tag). Each bool adds 0 or 1.
    for (const auto& d : bind_->received) n += d.size() >= 32 && d[0] == 4;
    return n;
  }

  const wireguard::Metrics& metrics() { return device_->metrics(); }

  // Static, because unshare changes the whole process once.
  static inline bool ready_ = false;
  std::string ns_, iface_, veth_, dir_;
  bool ns_created_ = false;
  std::unique_ptr<testsupport::Process> wg_;
  std::vector<std::unique_ptr<testsupport::Process>> helpers_;
  Key their_private_, their_public_, our_private_, peer_key_;
  std::unique_ptr<UdpBind> bind_;
  std::unique_ptr<wireguard::Device> device_;
  std::vector<std::vector<uint8_t>> inbound_;
};

TEST_F(WireGuardGoInterop, WeInitiateAndCarryFullMtuBothWays) {
  StartDevice();
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  device_->SendPacket(IcmpEchoRequest(kOurAddr, kTheirAddr, 0x4201, 1, 1420));
  ASSERT_TRUE(Drive([&] { return EchoReplied(0x4201, 1420); })) << wg_->Describe();
  // We send first, so exactly one handshake completes with us as initiator.
  EXPECT_EQ(metrics().handshake_initiator_completed, 1u);
  auto stats = device_->Stats(their_public_);
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->last_handshake.IsZero());
  EXPECT_GT(stats->rx_bytes, 1420u);
  EXPECT_GT(stats->tx_bytes, 1420u);
}

TEST_F(WireGuardGoInterop, TheyInitiateAndWeAnswerAtFullMtu) {
  StartDevice();
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  // Their client sends first, so wireguard-go starts the handshake and we only respond: one
  // response, and no initiation of our own.
  EXPECT_EQ(UdpRoundTrip(kTheirAddr), "OK 1392 True\n");
  EXPECT_EQ(metrics().response_tx_attempt, 1u);
  EXPECT_EQ(metrics().handshake_responder_completed, 1u);
  EXPECT_EQ(metrics().initiation_tx_attempt_initial, 0u);
}

TEST_F(WireGuardGoInterop, UnderLoadTheyRetryWithOurCookie) {
  wireguard::DeviceOptions loaded;
  // A limit of zero handshakes per second should make us answer with a cookie reply. The longer 20
  // s timeout leaves room for their retried initiation, which carries the cookie.
  loaded.UnderLoadHandshakesPerSecond = 0;
  StartDevice(loaded);
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  EXPECT_EQ(UdpRoundTrip(kTheirAddr, 20s), "OK 1392 True\n");
  EXPECT_GE(metrics().cookie_reply_tx_attempt, 1u);
  EXPECT_EQ(metrics().handshake_responder_completed, 1u);
}

TEST_F(WireGuardGoInterop, ReplayedPacketsAndForeignSourcesAreDropped) {
  StartDevice();
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  device_->SendPacket(IcmpEchoRequest(kOurAddr, kTheirAddr, 0x4202, 1, 1420));
  ASSERT_TRUE(Drive([&] { return EchoReplied(0x4202, 1420); }));

  std::vector<uint8_t> replay;
  // Keeps the last transport data datagram that carries payload (more than 32 bytes). The device
  // has already accepted it, so feeding it again must be counted as a replay and yield no packet.
  for (const auto& d : bind_->received)
    if (d.size() > 32 && d[0] == 4) replay = d;
  ASSERT_FALSE(replay.empty());
  size_t inbound = inbound_.size();
  EXPECT_TRUE(device_->Receive(replay, std::make_shared<UdpEndpoint>(sockaddr_in{})).empty());
  EXPECT_EQ(metrics().transport_rx_dropped_replay, 1u);
  EXPECT_EQ(inbound_.size(), inbound);

  // From an address the peer does not own: it arrives, authenticates, and is dropped.
  size_t arrived = TransportDatagramsReceived();
  // Two tries from kForeignAddr: both arrive and decrypt, but their source is outside the peer's
  // allowed /32, so nothing reaches inbound_. The client then times out with exit status 1, and
  // the final round trip shows the session still works.
  testsupport::Process& client = StartUdpClient(kForeignAddr, 2);
  Drive([&] { return !client.Running(); }, 10s);
  EXPECT_EQ(client.Wait(0ms), 1) << client.Describe();
  EXPECT_GE(TransportDatagramsReceived(), arrived + 2);
  EXPECT_EQ(inbound_.size(), inbound);
  EXPECT_EQ(UdpRoundTrip(kTheirAddr), "OK 1392 True\n");
}

TEST_F(WireGuardGoInterop, WrongKeysAreRefused) {
  // They expect someone else: their initiations fail our MAC check unanswered.
  StartDevice();
  StartWireGuardGo(RandomPublicKey());
  // With three tries and no answer, the client prints TIMEOUT and exits with status 1.
  testsupport::Process& client = StartUdpClient(kTheirAddr, 3);
  Drive([&] { return !client.Running(); }, 10s);
  EXPECT_EQ(client.Wait(0ms), 1);
  EXPECT_FALSE(bind_->received.empty()) << "their initiations reached us";
  EXPECT_EQ(metrics().response_tx_attempt, 0u);
  EXPECT_TRUE(inbound_.empty());
  StopWireGuardGo();

  // We expect someone else at their address: they never answer us.
  bind_->received.clear();
  // Our device now expects an unknown key at their outer address. Our initiation is built for a
  // key wireguard-go does not hold, so nothing comes back within the fixed 3 s run.
  peer_key_ = RandomPublicKey();
  bind_->SetPeerAddress(peer_key_, kTheirOuter, kTheirPort);
  StartDevice();
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  device_->SendPacket(IcmpEchoRequest(kOurAddr, kTheirAddr, 0x4203, 1, 1420));
  Drive([] { return false; }, 3s);
  EXPECT_EQ(metrics().initiation_tx_attempt_initial, 1u);
  EXPECT_TRUE(bind_->received.empty());
  EXPECT_TRUE(inbound_.empty());
}

TEST_F(WireGuardGoInterop, NewSessionAfterTheyRestart) {
  StartDevice();
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  device_->SendPacket(IcmpEchoRequest(kOurAddr, kTheirAddr, 0x4204, 1, 1420));
  ASSERT_TRUE(Drive([&] { return EchoReplied(0x4204, 1420); }));

  // The restarted wireguard-go keeps the same keys but no session. Their client's traffic makes
  // them initiate, so we complete one handshake as responder. Our next ping then uses that new
  // session.
  StopWireGuardGo();
  StartWireGuardGo(wireguard::PublicKeyOf(our_private_));
  // The restarted peer has forgotten the session and starts a new one.
  EXPECT_EQ(UdpRoundTrip(kTheirAddr), "OK 1392 True\n");
  EXPECT_EQ(metrics().handshake_responder_completed, 1u);
  device_->SendPacket(IcmpEchoRequest(kOurAddr, kTheirAddr, 0x4205, 1, 1420));
  EXPECT_TRUE(Drive([&] { return EchoReplied(0x4205, 1420); }));
}

}  // namespace
}  // namespace wginterop
