// The real nslookup against a DNS responder of the test's own, in a network and mount
// namespace of this test process: loopback only, and the machine's resolver is never asked.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/owned_fd.h"
#include "lan/ns_lookup.h"
#include "tests/support/fake_programs.h"

namespace qv {
namespace {

using List = std::vector<std::string>;

// Answers A questions from a table; every other question gets no answer, unknown names
// NXDOMAIN.
class TinyDnsResponder {
 public:
  explicit TinyDnsResponder(std::map<std::string, List> table) : table_(std::move(table)) {}
  ~TinyDnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    sock_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!sock_.Valid() || bind(sock_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{sock_.Get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(sock_.Get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      // The question: labels up to the zero byte, then type and class.
      std::string name;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        const size_t l = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + i + 1), std::min(l, n - i - 1));
        i += l + 1;
      }
      const size_t question_end = i + 5;
      if (question_end > static_cast<size_t>(n)) continue;
      const int qtype = (q[i + 1] << 8) | q[i + 2];
      const auto it = table_.find(name);
      std::string r(reinterpret_cast<const char*>(q), 2);  // id
      r += it == table_.end() ? "\x81\x83" : "\x81\x80";
      const List answers = (it != table_.end() && qtype == 1) ? it->second : List{};
      r += std::string("\x00\x01\x00", 3) + static_cast<char>(answers.size());
      r += std::string(4, '\0');
      r.append(reinterpret_cast<const char*>(q + 12), question_end - 12);
      for (const auto& a : answers) {
        in_addr addr{};
        inet_pton(AF_INET, a.c_str(), &addr);
        r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
        r.append(reinterpret_cast<const char*>(&addr), 4);
      }
      sendto(sock_.Get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::map<std::string, List> table_;
  TOwnedFd sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Moves this process into fresh network and mount namespaces with loopback up and a
// resolv.conf that names 127.0.0.1. Returns why not, or empty on success.
std::string IsolateResolver(const std::string& resolv_conf) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  // Private first, so the bind mount below never reaches the machine's mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + strerror(errno);
  }
  if (mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind resolv.conf: ") + strerror(errno);
  }
  TOwnedFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s.Get(), SIOCGIFFLAGS, &ifr) != 0) return "loopback flags";
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s.Get(), SIOCSIFFLAGS, &ifr) != 0) return "loopback up";
  return {};
}

TEST(NsLookupInNamespace, RealNslookupAgainstALoopbackResolver) {
  test::TempDir dir;
  const std::string conf = dir.File("resolv.conf");
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (const std::string why = IsolateResolver(conf); !why.empty()) {
    GTEST_SKIP() << "no namespaces here (" << why << ")";
  }
  TinyDnsResponder dns({
      {"zrv2-board.test", {"10.0.0.9", "10.0.0.3"}},
      {"single.test", {"192.168.7.21"}},
      {"loop.test", {"127.0.0.1"}},
  });
  ASSERT_TRUE(dns.Start());

  struct Case {
    const char* host;
    List expected;
  } cases[] = {
      {"zrv2-board.test", {"10.0.0.9", "10.0.0.3"}},
      {"single.test", {"192.168.7.21"}},
      {"loop.test", {}},
      {"nothere.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string error;
    const auto list = NsLookup(c.host, error);
    ASSERT_TRUE(list.has_value()) << error;
    EXPECT_EQ(*list, c.expected);
    EXPECT_EQ(error, "");
  }
  EXPECT_EQ(NsLookupSingleIP("single.test"), "192.168.7.21");
  EXPECT_EQ(NsLookupSingleIP("zrv2-board.test"), "");
}

}  // namespace
}  // namespace qv
