// A simulated LAN board's hold on its loopback address, across the test processes of a run.
//
// A board that restarts or loses power stops listening for a while; without a hold a test in
// another process could take its free address meanwhile, and the board could not come back.
// The hold is an exclusive flock on a file named after the address in a folder all processes
// share; the system drops it when the process ends, however it ends. Boards of one process
// share one hold per address: tests that put two front-ends of one board on an address, or
// start a board where their own stopped one was, keep working.
#pragma once

#include <memory>
#include <string>

namespace qv::sim {

class LanAddressLease {
 public:
  // The hold on ip; nullptr with the error when a board of another process holds it. Where
  // the shared folder cannot be used, a hold without the cross-process part is given.
  static std::shared_ptr<LanAddressLease> Take(const std::string& ip, std::string& error);

  explicit LanAddressLease(std::string ip, int fd) : ip_(std::move(ip)), fd_(fd) {}
  ~LanAddressLease();
  LanAddressLease(const LanAddressLease&) = delete;
  LanAddressLease& operator=(const LanAddressLease&) = delete;

 private:
  std::string ip_;
  int fd_;
};

}  // namespace qv::sim
