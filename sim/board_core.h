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
//
// What a test sets, in short (details at each member):
// - BoardState (SetState/State, or UpdateState for one change): the version text or its parts
//   (`version`), the NVS items i0-i15, s0, s1 (`SetNvsInteger`, `SetNvsString`; i5 is
//   `hard_feature`), the connected-users table, the partner info a partner's 'H' 0x01 answer
//   carries, the FPGA codes, the SHA-256 the FPGA actions expect and the image buffer.
// - LinkPartners(a, b): each board answers 0x85 'G' and 0x85 'H' 0x01 from the other.
// - SetAnswer(command prefix, CommandAnswer): per command no answer, a cut or padded answer,
//   a status, a delay, records sent first (7F FA, 7F F9), the answer twice or a refusal;
//   kVersionAnswer for the version report.
// - SetFaults(FaultPlan): transport faults, among them a board that is silent altogether.
// - SetRestartPlan(RestartPlan): how it leaves and returns after 85 31, 32, 50, 51; a restart
//   starts the firmware it switched to and the serial string and LAN address its NVS names.
// - ArmPowerFail(PowerFail) and PowerReturn(): the board vanishes at a point of an image
//   transfer and comes back with its old firmware when the test says so.
// What a test reads: Frames()/Commands() (every command received, in order), Violations(),
// State() (NVS, image, version), ImageSha256(), RestartCommandLog(), Identity().serial,
// LanAddress(), PoweredOff().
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
#include "sim/esp_version.h"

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

inline constexpr uint32_t kFpgaDeviceCode = 0xF12341CF;  // MicroSemi, top four bits set
inline constexpr uint32_t kFpgaUserCode = 0x22111701;
inline constexpr uint32_t kNvsErasedInteger = 0xFFFFFFFF;

// What the board holds; command handling reads and changes it.
struct BoardState {
  // The text of the version message, sent as it stands; when `version` is set the text is
  // built from it instead, with the user ID of the user addressed.
  std::string version_text;
  std::optional<EspVersion> version;
  // What the board runs after a switch to an image it programmed (unset: the version stays).
  std::optional<EspVersion> programmed_version;
  // What the board runs once it started its factory partition (85 31; unset: the version stays).
  std::optional<EspVersion> factory_version;
  uint32_t hard_feature = 0;                        // NVS item i5
  std::string users_table = std::string(16, '\0');  // connected-users table ('B' 0x01)
  // What this board's partner appends to its users table in an 'H' 0x01 answer: the firmware
  // date (8 bytes), the version (4 bytes) and 4 more bytes.
  std::string partner_info = std::string(
      "20250721"
      "1.25\0\0\0\0",
      16);
  // NVS items but i5 by key: "i0".."i15" hold 4 bytes, least significant first; "s0", "s1" the
  // text as stored. A missing item is erased: an integer reads as FF FF FF FF, a string as one
  // zero byte.
  std::map<std::string, std::string> nvs;
  uint32_t fpga_device_code = kFpgaDeviceCode;
  uint32_t fpga_user_code = kFpgaUserCode;
  // Where a board whose NVS was erased answers on the LAN after its restart (empty: it stays).
  std::string erased_lan_address;
  // Lower-case hex; when set, an FPGA action answers status 100 (CRC mismatch) while the image
  // buffer's SHA-256 differs.
  std::string fpga_image_sha256;
  // The image buffer: code blocks (USB) or block data (LAN) from offset 0.
  std::string image;

  void SetNvsInteger(uint8_t n, uint32_t value);
  uint32_t NvsInteger(uint8_t n) const;
  void SetNvsString(uint8_t n, std::string text);
  std::string NvsString(uint8_t n) const;  // empty when erased
  void EraseNvs();
  // The board's firmware version number; a board without `version` counts as 1.25.
  int VersionNumber() const { return version ? version->Number() : 125; }
};

// Knobs for transport faults; each front-end maps them onto its transport.
struct FaultPlan {
  bool silent = false;       // the board sends nothing (USB: reads time out; LAN: data stays away)
  bool in_error = false;     // reads fail (USB: I/O error)
  bool out_stall = false;    // the board takes no command (writes time out, nothing received)
  bool out_error = false;    // writes fail (USB: I/O error)
  bool short_write = false;  // a write takes all but the last byte (the frame is lost)
  bool unplugged = false;    // every transfer fails as "no device"
};

// How the board answers a command. Set per command prefix (SetAnswer); the longest prefix set
// that a command starts with applies.
struct CommandAnswer {
  bool none = false;               // the command gets no answer (`before` still goes out)
  std::optional<size_t> length{};  // the answer's data cut, or padded with zero bytes, to this
  // The status the answer carries: the first data byte of an FPGA answer; the status word of
  // an unpack or program answer (0xFD ready, 0xFB fault, 0xFF buffer cleared only).
  std::optional<uint16_t> status{};
  uint64_t delay_ms = 0;            // the answer goes out this much later (devicelib tick)
  std::vector<EspReport> before{};  // records sent first; their user ID becomes the addressed one
  int uses = 0;                     // 0: until replaced; n: only for the next n matching commands
  // The board refuses the command and does not take it: over USB its OUT transfer fails (I/O
  // error), over the LAN its CMD request is answered "fe". The front-ends ask TakeRefusal.
  bool refused = false;
  // From this answer on the link's answers wait, as HoldAnswers(link, true) makes them, until
  // the test ends the hold: a test knows the board is still at the command whatever the
  // scheduling.
  bool hold = false;
  // The answer (with the records before it) goes out twice, the copy right behind it.
  bool twice = false;
};

// The prefix under which the version report's answer is set: the report a board sends on a
// registration, on a new LAN data connection and for the requests 0x01 and 0x81.
inline const std::string kVersionAnswer(1, '\x01');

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

// A power fail a test arms: the board vanishes at the chosen point of an image transfer and
// comes back only when the test calls PowerReturn.
struct PowerFail {
  static constexpr size_t kLanPieceBytes = 1440;
  enum class At : uint8_t {
    Never,
    AfterBlocks,  // once `blocks` code blocks (USB) or pieces of 1440 bytes (LAN) are stored
    Unpack,       // the unpack command arrives
    Program,      // the program command arrives
    Programming,  // the program command was taken; the board fails instead of answering it
    BlockEnd,     // all block bytes are in (LAN); the board fails instead of answering
    Switch,       // the partition switch arrives
  };
  At at = At::Never;
  size_t blocks = 0;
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
    // The moment it takes the command: the host hears of the departure before it learns
    // that the command went out (the USB board completes the command's transfer only once
    // the test says the host saw it leave, SimUsbBoard::HostSawLeave).
    AtCommand,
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

  BoardIdentity Identity() const;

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
  // The user whose ID the link's answers carry (a LAN data connection's user); without one the
  // user the last switch or registration addressed.
  void SetLinkUser(LinkId link, uint8_t user);
  // While held, the answers to commands on the link wait, in order, until the hold ends (a LAN
  // board answers a command on the data connection only after its "ok"); test output and the
  // measurement streams go on.
  void HoldAnswers(LinkId link, bool hold);
  // The version report an ESP board sends by itself when a connection opens; nothing when it
  // has no version text.
  void SendVersion(LinkId link);
  // True when the answer plan has the board refuse this command (a use is taken); the
  // front-end then fails it and does not hand it on.
  bool TakeRefusal(std::string_view command);
  // Block data (LAN "BLK"/"BLO"): a block at address 0 starts a new image buffer. After a
  // power fail nothing more is taken (PoweredOff tells).
  void ImageBlockStart(uint32_t address, uint32_t length);
  void ImageBlockData(std::string_view bytes);

  // Test side.
  void SetFaults(const FaultPlan& faults);
  // Queues one chunk of report bytes; a USB front-end delivers one chunk per IN transfer.
  void QueueOutput(LinkId link, std::string bytes);
  size_t PendingOutput(LinkId link) const;
  std::vector<ReceivedFrame> Frames() const;
  // Just the frames' bytes, for comparing against an expected sequence.
  std::vector<std::string> FrameBytes() const;
  // The command bytes of every frame (without the length byte), in order.
  std::vector<std::string> Commands() const;
  // The commands the board refused (CommandAnswer::refused), in order.
  std::vector<std::string> RefusedCommands() const;
  std::vector<std::string> Violations() const;
  BoardState State() const;
  void SetState(BoardState state);
  template <typename Change>
  void UpdateState(Change change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  // Lower-case hex SHA-256 of the image buffer.
  std::string ImageSha256() const;
  void SetAnswer(std::string command_prefix, CommandAnswer answer);
  // The next matching commands take these answers in turn (before any SetAnswer plan); then the
  // board answers as before.
  void SetAnswers(std::string command_prefix, std::vector<CommandAnswer> answers);
  void ClearAnswers();
  // The board whose NVS and users a 'G' or 'H' command reads; nullptr: those get no answer.
  // The partner must outlive this board or be unlinked first.
  void SetPartner(BoardCore* partner);

  // The board's side of the protocol. An ESP board answers the commands it knows on the link
  // they came from: registration 0xBE [user-1] (buffer-cleared status and version message, or
  // the too-many-users status when no slot is left), version request 0x01/0x81, tools mode
  // 85 10/85 11, stop 85 60 (the addressed user leaves), user switch 85 28..85 2B, connected
  // users 85 42 01 and the resume 04 73 <pointer> (the records from that pointer again, then
  // the stream of the users whose link is gone, on this link); the NVS commands 85 'E' / 'G' (read
  // own / partner item, answered by an 'x' record), '%' (store), '$' (erase all) and the partner's
  // users 85 'H' 01; the image commands 85 '&' (code block), 85 27 (unpack), 85 '0' (program);
  // the FPGA commands 85 'F' and 85 'D' <code> (answered by 'q' tools records). All its reports
  // share one buffer-pointer sequence. Every board restarts on 85 31, 85 50, 85 51 and the
  // partition switch 85 32 (RestartPlan).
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
  // Every restart command taken (85 31, 85 32, 85 50, 85 51), in order.
  std::vector<std::string> RestartCommandLog() const;
  //
  // A restart starts the board afresh from its NVS (applied when it leaves):
  // - after a switch 85 32 that follows a successful program command it runs
  //   BoardState::programmed_version (when set); after a start of the factory partition 85 31
  //   it runs BoardState::factory_version (when set);
  // - when a write changed i0 or s0, the USB serial string becomes hex8(i0), then "_" and the
  //   nick name when that is not empty (the USB front-end takes it at the re-plug);
  // - its LAN address (LanAddress) becomes BoardState::erased_lan_address after an erase 85 '$'
  //   (when set), else i2 as a dotted address (first octet in the least significant byte)
  //   when bit 6 of i5 (static IP) is set, else it stays.
  // The LAN side's address: empty until a LAN front-end claims it (the first to start), then
  // the address where the board answers; the front-end at another address stands by.
  std::string LanAddress() const;
  bool ClaimLanAddress(const std::string& ip);
  // The address the board had when it last left.
  std::string LanLeftFrom() const;

  // ---- Power fail (see PowerFail) ----
  // Arms one power fail; it fires once, then the plan is used up.
  void ArmPowerFail(const PowerFail& plan);
  // The power failed and has not returned: the board takes nothing, its transfers fail as "no
  // device" (the unplugged fault) and the front-ends take it off its transport as for a
  // restart that does not return (USB: ServiceRestarts on the test thread unplugs it).
  bool PoweredOff() const;
  // The power comes back: the board returns as after a restart, with its old firmware (the
  // version it ran, an empty image buffer) and what its NVS holds.
  void PowerReturn();
  // Between a power fail and the board's return: it comes back without waiting for a ping to
  // have found it down.
  bool PowerCycle() const;
  // The LAN front-end's end of a block: false when the board failed instead of answering it.
  bool ImageBlockEnd();

 private:
  struct Link {
    std::deque<std::string> output;
    std::string hid_pending;  // start of a frame that continues in the next HID report
    uint8_t user = 0;         // 0: the current user
    bool hold = false;
    std::deque<std::string> held;  // answers waiting for the hold to end
  };
  // Answer records due later.
  struct Scheduled {
    uint64_t due = 0;
    LinkId link = 0;
    std::vector<EspReport> reports;
    bool power_fail = false;  // the board fails instead of sending them
  };
  // A question for the partner board, asked once the own lock is released.
  struct PartnerQuery {
    LinkId link = 0;
    std::string command;
    CommandAnswer answer;
  };

  Link* FindLink(LinkId link);                       // lock held
  void AcceptFrame(LinkId link, std::string frame);  // lock held
  void Violation(std::string text);                  // lock held
  // Command handling; answers are queued on the link. Lock held.
  void HandleCommand(LinkId link, std::string_view command);
  void HandleEspCommand(LinkId link, std::string_view command);  // lock held
  void RegisterEspUser(LinkId link, std::string_view command);   // lock held
  // The NVS, image and FPGA commands; false when the command is none of them. Lock held.
  bool HandleNvsCommand(LinkId link, std::string_view command);
  bool HandleImageCommand(LinkId link, std::string_view command);
  bool HandleFpgaCommand(LinkId link, std::string_view command);
  // The answer set for the command (a use taken), or the default one. Lock held.
  CommandAnswer TakeAnswer(std::string_view command);
  // The answer plan whose prefix is the longest the command starts with; lock held.
  std::map<std::string, CommandAnswer>::iterator FindAnswer(std::string_view command);
  // Sends an answer record shaped by the answer plan: `before` first, the data cut or padded,
  // now or after the delay; `lead` goes out at once, in front. Lock held.
  void Answer(LinkId link, const CommandAnswer& plan, EspReport record,
              std::vector<EspReport> lead = {});
  uint8_t AnswerUser(LinkId link);                 // lock held
  std::string VersionTextFor(uint8_t user) const;  // lock held
  // What the board answers its partner's 'G' or 'H' command; nothing for a command it does not
  // serve. Takes the lock.
  std::optional<std::string> DataForPartner(std::string_view command) const;
  std::string NvsData(char key, uint8_t n) const;  // lock held
  // Answers the partner questions queued meanwhile; called without the lock.
  void AskPartner();
  // Queues records as one chunk, each with the next pointer; answers wait while the link is
  // held. Lock held.
  void EmitEspLocked(LinkId link, std::vector<EspReport> reports, bool answer = false);
  void QueueLocked(LinkId link, std::string bytes, bool answer = false);  // lock held
  // The measurement output and the answers that are due by now; lock held.
  void MakeDueOutput(LinkId link);
  // A restart command was taken: the board restarts as its plan says. Lock held.
  void RequestRestart();
  // The power fails now; lock held.
  void PowerOffLocked();
  // The armed power fail is at this point; lock held.
  bool PowerFailsAt(PowerFail::At at) const { return power_fail_.at == at; }
  // The NVS and firmware the board starts with; lock held.
  void ApplyRestartLocked();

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

  BoardIdentity identity_;
  mutable std::mutex mutex_;
  std::map<LinkId, Link> links_;
  LinkId next_link_ = 1;
  FaultPlan faults_;
  BoardState state_;
  std::vector<ReceivedFrame> frames_;
  std::vector<std::string> violations_;
  std::map<std::string, CommandAnswer> answers_;
  std::map<std::string, std::deque<CommandAnswer>> answer_turns_;
  std::deque<Scheduled> scheduled_;
  std::vector<PartnerQuery> partner_queries_;
  BoardCore* partner_ = nullptr;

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
  // Image buffer state: where LAN block data goes next, and whether a code block shorter than
  // 128 bytes came (it must be the last).
  uint32_t block_position_ = 0;
  bool short_code_block_ = false;
  // Since the last restart: the board programmed an image, was told to switch to it or to its
  // factory partition, its NVS was erased, a write changed i0 or the nick name.
  bool programmed_ = false;
  bool switch_requested_ = false;
  bool factory_requested_ = false;
  bool nvs_erased_ = false;
  bool usb_name_changed_ = false;
  std::vector<std::string> restart_log_;
  std::vector<std::string> refused_;
  std::string lan_address_;
  std::string lan_left_from_;
  // Power fail: the armed plan, what it counted so far, and the state since it fired.
  PowerFail power_fail_;
  size_t power_blocks_ = 0;  // code blocks stored since it was armed
  size_t block_bytes_ = 0;   // bytes of the current LAN block, and its length
  size_t block_length_ = 0;
  bool powered_off_ = false;
  bool power_cycle_ = false;
};

// Links two boards as the two boards of one device: each answers 'G' and 'H' from the other.
void LinkPartners(BoardCore& a, BoardCore& b);

}  // namespace qv::sim
