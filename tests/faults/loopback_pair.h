// A fixture for fault tests of two nodes on loopback: alpha serves an echo
// server as its port 8080, beta forwards a port of its own there. The
// processes and their state live under the test's directory, removed when
// the test passes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/mesh.h"
#include "support/tcp.h"

namespace faults {

// A process's peak resident memory in MiB, from /proc; 0 when unknown.
inline uint64_t PeakRSSMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) / 1024;
  }
  return 0;
}

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// slow every process several times and add memory of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The most memory a process may reach under a flood: far above what a
// process with bounded queues uses (tens of MiB), far below what unbounded
// ones would take. A sanitizer's shadow memory and quarantine add a few
// hundred MiB.
inline constexpr uint64_t kBoundedRSSMiB = kSanitized ? 1024 : 256;

class LoopbackPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("brimfolio-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    mesh_ = std::make_unique<testsupport::MeshProcesses>(dir_, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
  }
  void TearDown() override {
    mesh_.reset();
    echo_.reset();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  testsupport::Process& StartAlpha(const testsupport::ProcessOptions& options = {}) {
    if (!echo_) echo_ = std::make_unique<testsupport::EchoServer>();
    alpha_ = &mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo_->target()}, true, options);
    mesh_->WaitUp(*alpha_);
    return *alpha_;
  }
  testsupport::Process& StartBeta(const testsupport::ProcessOptions& options = {}) {
    if (port_ == 0) port_ = testsupport::FreePort();
    auto& beta = mesh_->StartNode("beta", "beta", {"--connect", "127.0.0.1:" + std::to_string(port_) + "=alpha:8080"},
                                  true, options);
    mesh_->WaitUp(beta);
    EXPECT_TRUE(beta.WaitEvent("forwarding", std::chrono::seconds(5)));
    return beta;
  }
  void ExpectExchange(const std::string& message) {
    EXPECT_EQ(testsupport::Exchange(port_, message, std::chrono::seconds(60)),
              std::optional<std::string>(testsupport::Echoed(message)))
        << message;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testsupport::MeshProcesses> mesh_;
  std::unique_ptr<testsupport::EchoServer> echo_;
  testsupport::Process* alpha_ = nullptr;  // the last alpha started
  int port_ = 0;
};

}  // namespace faults
