/*
 * Builds a network namespace and a veth pair with the ip tool, one shell command after another,
 * and removes them on destruction. Run enters the namespace by its name on a thread made for that
 * call and waits for it, so the calling thread keeps its own network.
 */
#include "remote_peer.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace orvo::testing {

namespace {
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

RemotePeer::RemotePeer() {
  if (::geteuid() != 0 || !Sh("command -v ip")) return;
  // Names and a link-local /30 of this process's own, so parallel test
  // processes never share them.
  unsigned pid = static_cast<unsigned>(::getpid());
  std::string id = std::to_string(pid);
  ns_ = "orvo-peer-" + id;
  hostIf_ = "orvh" + id;
  peerIf_ = "orvp" + id;
  std::string net = "169.254." + std::to_string(1 + pid % 250) + ".";
  // Pid 1234 gives net 169.254.235. and base 16, so the host is .17 and the peer .18. The largest
  // base is 252, which keeps both within the last octet.
  unsigned base = (pid / 250) % 64 * 4;
  host_ = net + std::to_string(base + 1);
  peer_ = net + std::to_string(base + 2);
  std::string in = "ip netns exec " + ns_ + " ";
  ok_ = Sh("ip netns add " + ns_) && Sh("ip link add " + hostIf_ + " type veth peer name " + peerIf_) &&
        Sh("ip link set " + peerIf_ + " netns " + ns_) && Sh("ip addr add " + host_ + "/30 dev " + hostIf_) &&
        Sh("ip link set " + hostIf_ + " up") && Sh(in + "ip addr add " + peer_ + "/30 dev " + peerIf_) &&
        Sh(in + "ip link set " + peerIf_ + " up") && Sh(in + "ip link set lo up");
}

RemotePeer::~RemotePeer() {
  // ns_ is empty only when the constructor returned before creating anything; after a partial
  // setup both deletions still run.
  if (ns_.empty()) return;
  Sh("ip link del " + hostIf_);
  Sh("ip netns del " + ns_);
}

void RemotePeer::Run(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // setns moves only this thread into the namespace.
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
}

}  // namespace orvo::testing
