// The LAN front-end of the simulated ZRV2 board: the board's command port on its own loopback
// address (127.0.0.N, port 1024), and the data connections it opens back to the program.
//
// Every request is parsed by its keyword, recorded with its tick and answered from a script
// per request kind (one answer per request, then the kind's default, "ok"). After a CONNECT
// answered "ok" the board connects back to the announced endpoint from its own address and
// streams what the board core queues for that link, plus, when an interval is set, a report
// of its kind (ESP transmit report or Coldfire block) at that interval; an ESP board with a
// version text first sends its version report. The commands of CMD requests go to the board
// core as frames of the newest data link, so its answers travel on the data connection, after
// the request's answer line. Block bytes are kept, so a test can compare them byte for byte,
// and fill the core's image buffer. While the core's fault plan says silent, the data
// connections send nothing.
//
// Restarts: a CMD carrying 85 31, 85 50 or 85 51 makes the board restart as the core's
// RestartPlan says. By default it leaves once the program has closed that request's
// connection: it stops answering ping, ends every connection and stops listening; then it
// listens again on the same address and port. It does all this on a restart thread of its
// own, never on a connection thread (stopping the server joins those). The core is Down
// from the moment all of that is done until the board listens again.
//
// A board may move (a restart after its NVS changed, see BoardCore::LanAddress): a test gives
// the core a second LanBoard at the new address; started while the board answers elsewhere,
// it stands by (no listening, no ping) and comes up in its place once the board has left
// there. A power fail (BoardCore::ArmPowerFail) ends every connection at once and takes the
// board off as for a restart; it returns when the test gives the power back.
//
// Ping: with ping_marker_dir set (the fake ping's FAKE_PING_MARKER_DIR, see
// tests/support/fake_ping/ping), the board keeps the marker files of its address and of every
// alias a test gives it while it is up, so the fake ping answers exactly then. After leaving it
// returns only once a ping found it down, so that a program waiting for the board to go down
// cannot miss the restart.
//
// Nothing outside 127.0.0.0/8 is listened on or connected to. Waits are real time (the board
// must not move a test's manual clock); recorded ticks come from the devicelib tick source.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lan/tcp_server.h"
#include "lan/tcp_socket.h"
#include "sim/board_core.h"
#include "sim/lan_address_lease.h"
#include "sim/lan_request.h"

namespace qv::sim {

struct LanAnswer {
  enum class Kind : uint8_t {
    Line,           // text, CR LF, then extra bytes
    LineThenClose,  // the same, then the board ends the connection
    Silence,        // nothing; the board keeps reading
    Close,          // the board ends the connection without an answer
    Reset,          // the board resets the connection (RST)
    Bytes,          // text as it stands, without a line end
  };
  Kind kind = Kind::Line;
  std::string text = "ok";
  std::string extra;

  static LanAnswer Line(std::string text, std::string extra = {}) {
    return LanAnswer{Kind::Line, std::move(text), std::move(extra)};
  }
  static LanAnswer LineThenClose(std::string text) {
    return LanAnswer{Kind::LineThenClose, std::move(text), {}};
  }
  static LanAnswer Silence() { return LanAnswer{Kind::Silence, {}, {}}; }
  static LanAnswer Close() { return LanAnswer{Kind::Close, {}, {}}; }
  static LanAnswer Reset() { return LanAnswer{Kind::Reset, {}, {}}; }
  static LanAnswer Bytes(std::string bytes) { return LanAnswer{Kind::Bytes, std::move(bytes), {}}; }
};

// What goes wrong while a block's bytes arrive.
struct LanBlockFault {
  static constexpr size_t kNever = static_cast<size_t>(-1);
  size_t reset_after = kNever;  // reset the connection once this many bytes are in
  size_t stall_after = kNever;  // stop reading once this many bytes are in
};

struct LanBoardOptions {
  std::string ip = "127.0.0.2";
  uint16_t port = 1024;
  bool connect_back = true;
  // A DISCONN answered "ok" ends the data connections to its endpoint (all without one).
  bool drop_data_on_disconnect = true;
  uint64_t stream_interval_ms = 0;  // 0: no reports of its own
  // The fake ping's marker folder; empty: no markers are kept.
  std::string ping_marker_dir;
};

struct LanBlockRead {
  uint64_t tick_ms = 0;
  size_t size = 0;
};

class LanBoard {
 public:
  explicit LanBoard(BoardCore& core, LanBoardOptions options = {});
  ~LanBoard();
  LanBoard(const LanBoard&) = delete;
  LanBoard& operator=(const LanBoard&) = delete;

  // Listens on ip:port. False with the reason when the address is not loopback or is taken.
  bool Start(std::string& error);
  // Ends every connection and joins every thread.
  void Stop();
  // Listening now (false while the board is off for a restart).
  bool Listening() const;
  // Another address the board answers ping under while it is up (a marker of its own): on
  // loopback, or in 192.0.2.0/24 (where a faked name service places the board's host name).
  void AddPingAlias(const std::string& ip);
  const std::string& Ip() const { return options_.ip; }
  uint16_t Port() const { return options_.port; }

  // ---- Scripts and faults ----
  // Appends answers for the next requests of a kind.
  void Script(LanRequestKind kind, std::vector<LanAnswer> answers);
  void SetDefaultAnswer(LanRequestKind kind, LanAnswer answer);
  void SetConnectBack(bool on) { connect_back_.store(on); }
  // While closed, the command port takes no connection (a connect is refused); the data
  // connections stay.
  void CloseCommandPort(bool closed);
  void SetBlockFault(LanBlockFault fault);
  void SetStreamIntervalMs(uint64_t ms) { stream_interval_ms_.store(ms); }
  // While held, requests are still recorded and their commands taken, but every answer waits
  // until the hold ends, so what the board streams meanwhile overtakes it.
  void HoldAnswers(bool hold);
  // The same for the answers of one kind only (BlockEnd: the answer once a block is in).
  void HoldAnswers(LanRequestKind kind, bool hold);
  // Holds every answer as HoldAnswers(true) does from the first CMD request whose command
  // starts with the prefix on, that request's own answer included: a test knows the run is
  // waiting at that command whatever the scheduling.
  void HoldAnswersFromCommand(std::string prefix);
  // Appends answers for the next CMD requests whose command starts with the prefix; they go
  // before the kind's script (the longest prefix with answers left wins). A command the core's
  // answer plan refuses (CommandAnswer::refused) is answered "fe" and not taken.
  void ScriptCommand(std::string prefix, std::vector<LanAnswer> answers);

  // ---- What the board saw ----
  std::vector<LanRequest> Requests() const;
  std::vector<LanRequest> Requests(LanRequestKind kind) const;
  // The keyword names of the requests in order, e.g. {"CONNECT", "DISCONN"}.
  std::vector<std::string> RequestNames() const;
  // Waits (real time) until at least n requests of the kind were recorded.
  bool WaitForRequests(LanRequestKind kind, size_t n, uint64_t timeout_ms) const;
  // Waits (real time) until the board took its answer (script, default) for at least n requests
  // of the kind; a request is recorded before its answer is taken, and a refused command takes
  // none.
  bool WaitForAnswers(LanRequestKind kind, size_t n, uint64_t timeout_ms) const;
  // Every block's bytes, in arrival order, and how they arrived.
  std::string BlockData() const;
  std::vector<LanBlockRead> BlockReads() const;
  size_t BlockBytes() const;
  std::vector<std::string> Violations() const;
  // Blocks whose connection ended before all their bytes were in.
  int BlocksCut() const;
  // Command connections accepted so far.
  int CommandConnections() const;

  // ---- Data connections ----
  // Connections made back to the program so far, and those still open.
  int DataConnectionsMade() const;
  int DataConnectionsOpen() const;
  bool WaitForDataConnection(int made, uint64_t timeout_ms) const;
  // Waits until no data connection is open.
  bool WaitForNoDataConnection(uint64_t timeout_ms) const;
  // Queues bytes on the newest open data connection; false when there is none.
  bool SendData(std::string bytes);
  // Queues bytes on the oldest open data connection (one the program may have replaced).
  bool SendDataOnOldest(std::string bytes);
  // The board ends its data connections by itself.
  void DropDataConnections();
  // The same with a reset (RST), as a board that restarts at once.
  void ResetDataConnections();
  // One report as this board kind streams it, for user ID 1-4.
  std::string MakeReport(uint8_t user);

 private:
  struct DataLink {
    LinkId link = 0;
    std::string endpoint_ip;
    uint16_t endpoint_port = 0;
    uint8_t user = 1;
    std::atomic<bool> drop{false};
    std::atomic<bool> reset{false};  // the drop is a reset
    std::atomic<bool> connected{false};
    std::atomic<bool> finished{false};
    bool Open() const { return connected.load() && !finished.load(); }
    std::thread thread;
  };

  void ServeCommandConnection(const std::shared_ptr<TTcpConnection>& connection);
  // The requests of one command connection until it ends; restart_cmd is set when one of them
  // carried a restart command.
  void ServeRequests(TTcpConnection& connection, bool& restart_cmd);
  // Handles one parsed request; false ends the connection.
  bool HandleRequest(TTcpConnection& connection, LanRequest request, std::string& buffer,
                     bool& restart_cmd);
  bool ReceiveBlock(TTcpConnection& connection, const LanRequest& request, std::string& buffer);
  LanAnswer NextAnswer(LanRequestKind kind, std::string_view command = {});
  // Waits while the answers of the kind (or all) are held.
  void WaitWhileHeld(LanRequestKind kind);
  // Sends the answer; false when the connection ends with it.
  bool SendAnswer(TTcpConnection& connection, const LanAnswer& answer);
  void Record(LanRequest request);
  void Violation(std::string text);
  void ConnectBack(const LanRequest& request);
  void RunDataLink(DataLink* link);
  void DropDataTo(const LanRequest& request);
  void JoinFinishedDataLinks(bool all);

  // Restarts, on the restart thread.
  void RunRestarts();
  void Leave();
  void Return();
  // Listening (server_mutex_ held).
  bool ListenLocked(std::string& error);
  std::vector<std::string> PingAddresses() const;
  void SetMarkers(bool present);
  // No marker folder, or a ping found one of the board's addresses down since it left.
  bool SeenDown() const;
  // A request or block waits no longer: the board stops, leaves or lost its power.
  bool Ending() const { return stopping_.load() || leaving_.load() || core_.PoweredOff(); }
  // The addresses whose ping, refused since the board left, lets it return.
  std::vector<std::string> DownAddresses() const;

  BoardCore& core_;
  const LanBoardOptions options_;
  std::atomic<bool> connect_back_;
  std::atomic<uint64_t> stream_interval_ms_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> leaving_{false};
  std::atomic<bool> active_{false};  // the board answers at this address (not standing by)
  mutable std::mutex server_mutex_;  // server_ and markers_up_
  // Held from the first start to the end, so the address stays the board's while it restarts.
  std::shared_ptr<LanAddressLease> lease_;
  std::unique_ptr<TTcpServer> server_;
  bool markers_up_ = false;
  std::thread restart_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<LanRequestKind, std::deque<LanAnswer>> scripts_;
  std::map<LanRequestKind, LanAnswer> defaults_;
  LanBlockFault block_fault_;
  bool answers_held_ = false;
  std::string hold_from_command_;
  std::set<LanRequestKind> held_kinds_;
  std::map<std::string, std::deque<LanAnswer>> command_scripts_;
  std::map<LanRequestKind, size_t> answers_taken_;
  std::vector<LanRequest> requests_;
  std::string block_data_;
  std::vector<LanBlockRead> block_reads_;
  std::vector<std::string> violations_;
  int command_connections_ = 0;
  int blocks_cut_ = 0;
  int data_made_ = 0;
  std::list<std::unique_ptr<DataLink>> data_links_;
  LinkId control_link_ = 0;  // frames of commands that came while no data link was open
  uint32_t report_counter_ = 0;
  std::vector<std::string> ping_aliases_;
};

}  // namespace qv::sim
