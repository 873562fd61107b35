#pragma once
// A caller from another machine, as far as the server can tell: a network
// namespace of its own joined to this one by a veth pair, so its connections
// arrive from a non-loopback address. Needs root and iproute2; available() is
// false without them, and tests then skip.

#include <functional>
#include <string>

namespace orvo::testing {

class RemotePeer {
 public:
  RemotePeer();
  ~RemotePeer();
  RemotePeer(const RemotePeer&) = delete;
  RemotePeer& operator=(const RemotePeer&) = delete;

  bool available() const { return ok_; }
  // This side's address on the link, where the server is reached.
  const std::string& hostAddress() const { return host_; }
  // Runs fn on a thread that has entered the namespace; sockets it opens
  // stay usable from any thread afterwards.
  void Run(const std::function<void()>& fn) const;

 private:
  std::string ns_, hostIf_, peerIf_, host_, peer_;
  bool ok_ = false;
};

}  // namespace orvo::testing
