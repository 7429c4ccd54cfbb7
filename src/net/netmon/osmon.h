// The operating system's change notices: each is a short text message
// handed to the monitor on its loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "util/errors.h"
#include "util/logger.h"

namespace netmon {

class OSMonitor {
 public:
  using MessageFunc = std::function<void(const std::string& message)>;
  using ErrorFunc = std::function<void(const util::Error& err)>;

  virtual ~OSMonitor() = default;
  // Starts delivering: each notice to `onMessage`, each receive failure to
  // `onError` (after which delivery goes on by itself), both on the loop.
  virtual void Start(MessageFunc onMessage, ErrorFunc onError) = 0;
  // Stops delivering and gives back what it registered with the system.
  virtual void Close() = 0;
};

// Registers for the system's notices of address, link and route changes.
util::Result<std::unique_ptr<OSMonitor>> NewOSMonitor(boost::asio::any_io_executor executor, util::Logf logf);

}  // namespace netmon
