// The TUN device the wrapper stands in front of, push-style: packets the
// host sends are pushed to the read function, packets for the host are
// written one at a time. The node runs without a driver, so its device is
// FakeTUN, which never reads and discards what it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/errors.h"

namespace lxtun {

// Device events: bits of a word.
inline constexpr uint32_t EventUp = 1;
inline constexpr uint32_t EventDown = 2;
inline constexpr uint32_t EventMTUUpdate = 4;

class Device {
 public:
  // Receives each packet the host sends; the bytes may be changed in place
  // and are valid during the call.
  using ReadFunc = std::function<void(std::span<uint8_t> packet)>;
  using EventFunc = std::function<void(uint32_t event)>;

  virtual ~Device() = default;
  virtual std::string Name() const = 0;
  virtual int MTU() const = 0;
  virtual int BatchSize() const = 0;
  // Hands one packet to the host.
  virtual util::Error Write(std::span<const uint8_t> packet) = 0;
  virtual void SetReadFunc(ReadFunc fn) = 0;
  virtual void SetEventFunc(EventFunc fn) = 0;
  virtual void Close() = 0;
};

// The do-nothing device: named "FakeTUN", MTU 1500, batch size 1. It never
// reads; writes succeed and discard the packets until it is closed, then
// fail with "device closed".
class FakeTUN : public Device {
 public:
  std::string Name() const override { return "FakeTUN"; }
  int MTU() const override { return 1500; }
  int BatchSize() const override { return 1; }
  util::Error Write(std::span<const uint8_t> packet) override;
  void SetReadFunc(ReadFunc) override {}
  void SetEventFunc(EventFunc) override {}
  void Close() override { closed_ = true; }

 private:
  bool closed_ = false;
};

}  // namespace lxtun
