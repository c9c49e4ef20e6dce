#include "sim/lan_address_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace qv::sim {
namespace {

// Shared by every process of the machine; the sticky bit keeps one user's holds from another.
constexpr const char* kLeaseDir = "/tmp/qv-sim-lan-addresses";

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::weak_ptr<LanAddressLease>>& Registry() {
  static std::map<std::string, std::weak_ptr<LanAddressLease>> r;
  return r;
}

}  // namespace

std::shared_ptr<LanAddressLease> LanAddressLease::Take(const std::string& ip, std::string& error) {
  std::lock_guard lock(RegistryMutex());
  auto& slot = Registry()[ip];
  if (auto held = slot.lock()) return held;

  if (::mkdir(kLeaseDir, 01777) == 0) ::chmod(kLeaseDir, 01777);
  const std::string path = std::string(kLeaseDir) + "/" + ip;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      error = ip + " is held by a simulated board of another process";
      return nullptr;
    }
    auto lease = std::make_shared<LanAddressLease>(ip, -1);
    slot = lease;
    return lease;
  }
  auto lease = std::make_shared<LanAddressLease>(ip, fd);
  slot = lease;
  return lease;
}

LanAddressLease::~LanAddressLease() {
  // Closing the file drops the flock; the file stays for the next holder (read-only, so any
  // user can lock it).
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::sim
