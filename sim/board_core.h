// The simulated ZRV2 board: one protocol core that the USB and LAN front-ends put on a
// transport. The core knows nothing of USB or TCP: a front-end hands it the command frames a
// host sends over a link and takes from it the report bytes the board emits on that link.
//
// A link is one path between a host and the board: the USB bulk pipe pair, or one LAN
// connection. Over USB every OUT transfer is one frame, a length byte n followed by n command
// bytes; over HID the frames are packed into output reports padded with zero bytes.
//
// Every received frame is logged with the tick (devicelib/tick.h) at which it arrived, and
// every breach of the framing is recorded as a violation, so a test can assert both the bytes
// the board saw and that it saw nothing malformed. All members are safe to call from the
// front-end's thread and the test's thread at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/esp_report.h"

namespace qv::sim {

using LinkId = int;

// Which board the simulation stands for; it decides the stream format and the USB shape.
enum class BoardKind : uint8_t {
  Esp,       // CDC board streaming transmit reports
  Coldfire,  // CDC board streaming header blocks and device frames
  Hid,       // older HID board: interrupt IN reports, output reports by SET_REPORT
};

struct BoardIdentity {
  BoardKind kind = BoardKind::Esp;
  uint16_t vid = 0x303A;
  uint16_t pid = 0x4001;
  // An empty string means the descriptor names no string (index 0).
  std::string serial = "1A2B3C4D";
  std::string product = "ZRV2 USB";
  std::string manufacturer = "Quiv";
};

// What the board holds; command handling reads and changes it.
struct BoardState {
  std::string version_text;
  uint32_t hard_feature = 0;
  std::string users_table = std::string(16, '\0');  // connected-users table, 16 bytes
  std::map<std::string, std::string> nvs;           // NVS items by key
  std::map<uint32_t, std::string> images;           // image bytes by start offset
};

// Knobs for transport faults; each front-end maps them onto its transport.
struct FaultPlan {
  bool silent = false;       // the board answers no read (reads time out)
  bool in_error = false;     // reads fail (USB: I/O error)
  bool out_stall = false;    // the board takes no command (writes time out, nothing received)
  bool out_error = false;    // writes fail (USB: I/O error)
  bool short_write = false;  // a write takes all but the last byte (the frame is lost)
  bool unplugged = false;    // every transfer fails as "no device"
};

// One-shot distortions of the stream: each applies to the next report the board emits (the
// measurement streams included) and is then used up.
struct StreamFaults {
  std::string garbage_before{};   // bytes sent right before the report, in its chunk
  bool second_magic = false;      // the report's first 8 bytes, then the whole report
  bool header_in_values = false;  // only the header goes out; the next report lands in its values
  int32_t pointer_skip = 0;       // the report's pointer is moved by this many words
  bool repeat = false;            // the report goes out twice with the same pointer
  size_t split_at = 0;            // the report is sent as two chunks, split after this many bytes
};

// How the board restarts after a restart command: 85 31 (start the factory partition), 85 50
// and 85 51 (reset). By default it leaves once the host has closed the connection that carried
// the command (the front-end reports the close through HostClosed) and returns at once; a
// front-end may add a condition of its own for the return (the LAN board waits until a ping
// found it down). Delays are real time: the board must not move a test's manual clock.
struct RestartPlan {
  enum class Leave : uint8_t {
    AfterClose,  // once the host has closed the connection after the command
    AfterDelay,  // leave_delay_ms after the command, closed or not
    Never,       // the board takes the command and stays
  };
  Leave leave = Leave::AfterClose;
  uint64_t leave_delay_ms = 0;
  bool returns = true;           // false: once gone, the board never comes back
  uint64_t return_delay_ms = 0;  // after leaving
};

struct ReceivedFrame {
  uint64_t tick_ms = 0;
  LinkId link = 0;
  std::string bytes;  // the whole frame as it arrived, length byte included
};

class BoardCore {
 public:
  explicit BoardCore(BoardIdentity identity = {});
  BoardCore(const BoardCore&) = delete;
  BoardCore& operator=(const BoardCore&) = delete;

  const BoardIdentity& Identity() const { return identity_; }

  // Transport side.
  LinkId OpenLink();
  void CloseLink(LinkId link);
  // One OUT transfer: must be exactly one frame [n][n command bytes].
  void ReceiveFrame(LinkId link, std::string_view transfer);
  // One HID output report (without its report number): frames back to back, then zero
  // padding up to the report's end. A frame may continue in the next report.
  void ReceiveHidReport(LinkId link, std::string_view report);
  // The next bytes the board emits on the link, at most max_bytes of the oldest queued chunk
  // (the rest of that chunk stays first in line); nothing when none is queued.
  std::optional<std::string> TakeOutput(LinkId link, size_t max_bytes);
  FaultPlan Faults() const;

  // Test side.
  void SetFaults(const FaultPlan& faults);
  // Queues one chunk of report bytes; a USB front-end delivers one chunk per IN transfer.
  void QueueOutput(LinkId link, std::string bytes);
  size_t PendingOutput(LinkId link) const;
  std::vector<ReceivedFrame> Frames() const;
  // Just the frames' bytes, for comparing against an expected sequence.
  std::vector<std::string> FrameBytes() const;
  std::vector<std::string> Violations() const;
  BoardState State() const;
  void SetState(BoardState state);

  // The board's side of the protocol. An ESP board answers the commands it knows on the link
  // they came from: registration 0xBE [user-1] (buffer-cleared status and version message, or
  // the too-many-users status when no slot is left), version request 0x01/0x81, tools mode
  // 85 10/85 11, stop 85 60 (the addressed user leaves), user switch 85 28..85 2B, hardware
  // feature read 85 45 69 05, connected users 85 42 01 and the resume 04 73 <pointer>. All its
  // reports share one buffer-pointer sequence. Every board restarts on 85 31, 85 50 and 85 51
  // (RestartPlan).
  //
  // Board-side users 1 to 4; a registered user streams measurements at its set rate.
  void SetUserRegistered(uint8_t user, bool registered, LinkId link);
  bool UserRegistered(uint8_t user) const;
  // The user the last switch or registration addressed (1 after creation).
  uint8_t CurrentUser() const;
  bool ToolsMode() const;
  // Every interval_ms of the tick source one measurement record (ESP) or block (Coldfire) for
  // the user, while it is registered; 0 stops. Due output is made when the link is read.
  void SetMeasurementStream(uint8_t user, uint32_t interval_ms);
  void SetStreamFaults(const StreamFaults& faults);
  // Sends a record as the board would: with the next buffer pointer and the stream faults.
  // Returns the pointer it got.
  uint32_t EmitEspReport(LinkId link, EspReport report);
  // The pointer the next record gets.
  uint32_t NextBufferPtr() const;
  void SetNextBufferPtr(uint32_t pointer);

  // ---- Restarts (see RestartPlan) ----
  // The front-ends drive a restart in four steps: HostClosed when the host closed the link
  // that carried the command, RestartLeaveDue / RestartLeft when the board goes off its
  // transport, RestartReturnDue / RestartReturned when it comes back on it.
  void SetRestartPlan(const RestartPlan& plan);
  RestartPlan GetRestartPlan() const;
  void HostClosed();
  // A restart command came and the plan says the board leaves now.
  bool RestartLeaveDue() const;
  // The board went off its transport: it forgets its users, its tools mode and every output
  // queued, as a board that starts afresh.
  void RestartLeft();
  // The board is off its transport and the plan says it comes back now.
  bool RestartReturnDue() const;
  void RestartReturned();
  // Off its transport between RestartLeft and RestartReturned.
  bool Down() const;
  // Restart commands taken, and restarts carried out (times the board left).
  int RestartCommands() const;
  int Restarts() const;

 private:
  struct Link {
    std::deque<std::string> output;
    std::string hid_pending;  // start of a frame that continues in the next HID report
  };

  Link* FindLink(LinkId link);                       // lock held
  void AcceptFrame(LinkId link, std::string frame);  // lock held
  void Violation(std::string text);                  // lock held
  // Command handling; answers are queued on the link. Lock held.
  void HandleCommand(LinkId link, std::string_view command);
  void HandleEspCommand(LinkId link, std::string_view command);  // lock held
  void RegisterEspUser(LinkId link, std::string_view command);   // lock held
  // Queues records as one chunk, each with the next pointer; lock held.
  void EmitEspLocked(LinkId link, std::vector<EspReport> reports);
  void QueueLocked(LinkId link, std::string bytes);  // lock held
  // The measurement output that is due by now; lock held.
  void MakeDueOutput(LinkId link);
  // A restart command was taken: the board restarts as its plan says. Lock held.
  void RequestRestart();

  struct UserSlot {
    bool registered = false;
    LinkId link = 0;
    uint32_t interval_ms = 0;
    uint64_t next_due = 0;
    uint32_t counter = 0;
  };
  // A record the board sent, kept for a resume.
  struct SentRecord {
    uint32_t pointer = 0;
    std::string bytes;
  };

  const BoardIdentity identity_;
  mutable std::mutex mutex_;
  std::map<LinkId, Link> links_;
  LinkId next_link_ = 1;
  FaultPlan faults_;
  BoardState state_;
  std::vector<ReceivedFrame> frames_;
  std::vector<std::string> violations_;

  std::array<UserSlot, 4> users_{};
  uint8_t current_user_ = 1;
  bool tools_mode_ = false;
  uint32_t next_ptr_ = 0;
  uint32_t cf_position_ = 1;
  StreamFaults stream_faults_;
  std::deque<SentRecord> sent_;

  enum class RestartPhase : uint8_t { None, Requested, Closed, Down };
  using Clock = std::chrono::steady_clock;
  RestartPlan restart_plan_;
  RestartPhase restart_phase_ = RestartPhase::None;
  Clock::time_point restart_since_{};  // the command's arrival, then the board's leaving
  int restart_commands_ = 0;
  int restarts_ = 0;
};

}  // namespace qv::sim
