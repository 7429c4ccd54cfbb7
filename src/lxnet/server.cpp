#include "lxnet/server.h"

#include "util/format.h"

namespace lxnet {

util::Error Server::Start() {
  if (!started_) {
    started_ = true;
    // The node is not assembled from its parts yet (the backend and the
    // packet engine that joins WireGuard, the magic socket and the userspace
    // stack are missing), so start-up fails plainly instead of pretending to
    // join a mesh.
    start_error_ = util::Error::New("lxnet: the mesh node is not available in this build of brimfolio-net");
  }
  return start_error_;
}

asio::awaitable<util::Result<ipnstate::Status>> Server::Up(util::Context) {
  co_return util::Errorf("lxnet.Up: %w", Start());
}

asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> Server::Listen(std::string, std::string) {
  co_return Start();
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Server::Dial(util::Context, std::string, std::string) {
  co_return Start();
}

util::Result<std::shared_ptr<StatusClient>> Server::LocalClient() {
  return Start();
}

util::Error Server::Close() {
  if (closed_) return util::Errorf("lxnet: %w", util::ErrClosed());
  closed_ = true;
  return {};
}

}  // namespace lxnet
