// Interrupts and termination requests of the console, per platform.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace nethelper {

// Calls `onInterrupt` on the loop at the first interrupt or termination
// request and absorbs every later one while the handle lives; dropping the
// handle releases the registration.
std::shared_ptr<void> watchInterrupts(boost::asio::any_io_executor executor, std::function<void()> onInterrupt);

}  // namespace nethelper
