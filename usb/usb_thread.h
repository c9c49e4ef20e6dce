// The one reader and writer of one physical USB CDC board (Coldfire or ESP). Every device
// object that has the board open is a user of the same thread; the board serves up to four of
// them and tells them apart by a board-side user ID 1 to 4. The thread queues the users'
// commands and sends them one at a time with the pauses the boards need, switches the board
// to the right user first, reads the board's stream and hands each user its data. A failure
// ends the thread: it leaves an error code and text (a failed open, read or write also the
// user's last error), which the users pick up when they check the thread.
//
// What a user (the USB device) uses, in this order: TQV_UsbThreadList::GetThread creates the
// thread with its first user as master (Create opens the board) or adds a later user
// (AddDevice). AddCommand queues a frame (MakeUsbCommandFrame). Before each read the thread
// sends at most one queued command, once the owner's pacing delay has passed and while its user
// awaits no answer, and then sets the next delay and the answer to await from that command.
// The read waits its whole time-out only while no queued command may go: it ends when the first
// one's time comes, and AddCommand wakes it, so a command goes out at its pacing time (a read
// cut short that way is no empty read; the time-out count still counts whole time-outs).
// GetPendingCmdsCount counts the queue, DeleteCommands drops a user's entries, RemoveDevice
// lets a user go (the last one asks the thread to close). A thread that ended (Terminated, with
// GetLastErrorCode and GetLastErrorText) is the users' sign of a lost board. In tools mode the
// thread is never started: its one user calls SendNext and Read itself.
//
// Every OUT transfer is one frame: a length byte (the command's length) and the command. The
// thread's own frames are the user switch 02 85 27+id, the stop 02 85 60, the disconnect of a
// board-side user (switch, 5 ms, stop) and the hardware-feature read 04 85 45 69 05.
//
// Ownership and threads: the object is shared (std::shared_ptr) by the thread list and the
// users; destroying it ends and joins the thread and closes the board. Users are not owned:
// a user is added with AddDevice and leaves with RemoveDevice, and once RemoveDevice returns
// the thread never touches it again, because every access to a user (lookup, delivery of a
// report, the setters) happens under the thread's lock. Flags and counters that both sides
// use are atomic.
//
// Lock order: the thread's lock (reentrant), then a device's string lock, then a ring
// buffer's lock, then the logger. The port is read and written without the thread's lock: the
// sender takes what a write needs under it (the port, the user, the log text), writes, and
// applies the effects under it again, to a user only while it is still one of the thread's;
// the queued entry being sent is found again by its number. So a write that hangs until its
// time-out (20 ms a byte) holds up no user's AddCommand, DeleteCommands or RemoveDevice; the
// pauses before a command and around a user switch run without the lock too. DeleteCommands
// leaves the entry being written in the queue: that command goes out all the same, and its
// user sees it pending until the write has ended and its awaited answer is set, so that an
// answer on its way is never taken for that of a later command.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devicelib/cdc_header.h"
#include "devicelib/sys_thread.h"
#include "devicelib/transmit_report.h"
#include "usb/usb_backend.h"
#include "usb/usb_user.h"

namespace qv {

// Error codes the thread leaves when it ends itself (besides the libusb numbers).
inline constexpr uint32_t kUsbThreadTimeoutError = 110;
inline constexpr uint32_t kUsbThreadFormatError = 74;
inline constexpr uint32_t kUsbThreadExceptionError = 574;

// The largest command one frame can carry: the length byte counts modulo 256.
inline constexpr size_t kMaxUsbCommandLength = 255;

// The frame [length][command]. False, and frame empty, for an empty command or one of 256
// bytes or more, which no length byte can describe.
bool MakeUsbCommandFrame(std::string_view command, std::string& frame);

class TQV_UsbThread {
 public:
  static constexpr uint32_t kReadBufferSize = 8192;
  static constexpr uint32_t kToolsReadSize = 64;
  static constexpr uint32_t kMinReadSize = 64;
  static constexpr uint32_t kCdcBlockBufferSize = 1024;
  static constexpr uint32_t kCdcHeaderReadSize = 64;
  static constexpr int32_t kDefaultReportReadTries = 20;
  static constexpr uint64_t kLoginTimeoutMs = 5000;
  static constexpr uint64_t kRepeatAddrTimeoutMs = 1000;
  static constexpr int32_t kEspTimeoutCountLimit = 30;
  static constexpr int32_t kColdfireTimeoutCountLimit = 5;
  static constexpr int32_t kToolsModeLimitFactor = 30;
  // The pause before and after a user switch frame.
  static constexpr uint32_t kUserSwitchPauseMs = 5;
  // How long the board needs after a command before it takes the next one (the LAN device's
  // are in lan/lan_timings.h).
  static constexpr int32_t kFramDelayMs = 20;              // Coldfire FRAM access
  static constexpr int32_t kNvsDelayMs = 30;               // NVS write
  static constexpr int32_t kSwitchPartitionDelayMs = 50;   // ESP partition switch
  static constexpr int32_t kEspCommandDelayMs = 5;         // any other ESP command but 0x38..0x3F
  static constexpr int32_t kOrphanDisconnectDelayMs = 10;  // between orphaned users' disconnects

  // Opens the owner's board and, unless create_suspended, starts the thread. When the open
  // fails the thread is returned terminated, with the error left in the owner. In tools mode
  // the thread is created suspended and never started: its one user drives it through
  // SendNext and Read on the user's own thread.
  static std::shared_ptr<TQV_UsbThread> Create(IUsbThreadUser* owner, bool isReconnected,
                                               bool CreateSuspended);
  // Ends and joins the thread, then closes (and so resets) the board.
  ~TQV_UsbThread();
  TQV_UsbThread(const TQV_UsbThread&) = delete;
  TQV_UsbThread& operator=(const TQV_UsbThread&) = delete;

  // ---- Thread control -----------------------------------------------------------------------
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits until the thread body has ended (at once when it never started); true when it has.
  bool WaitForEnd(uint32_t timeout_ms);
  // Terminates and joins (returns at once when the thread never started).
  void TerminateAndJoin();
  // Holds the thread's lock while the result lives: its users and owner stay as they are
  // meanwhile (a user's pointer got from the thread stays valid).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> HoldLock() {
    return std::unique_lock(mutex_);
  }

  // The thread's result when it ended itself: 110 for a write that did not complete or a
  // receive time-out, 574 for an exception, 74 for a stream format error, else the libusb
  // number.
  uint32_t GetLastErrorCode() const;
  std::string GetLastErrorText() const;

  // ---- Users --------------------------------------------------------------------------------
  void LogFDevices();
  void LogFNewDevices();
  int32_t AddDevice(IUsbThreadUser* user);
  // Returns the users that remain. The leaving user's queued commands are dropped; when it was
  // the owner, a remaining user takes over; the last one leaving asks the thread to close.
  int32_t RemoveDevice(IUsbThreadUser* user);
  void SetDeviceResetted();
  // The user stands for this thread's board: same vendor ID, product ID and whole serial
  // number (display names of different boards can be equal).
  bool HasDevice(IUsbThreadUser* user);
  // The master. Only for comparing: once the last user left it is no longer a user.
  IUsbThreadUser* GetOwner();
  int32_t DeviceCount();
  // The user in board-side slot 1 to 4, or nullptr.
  IUsbThreadUser* DeviceAt(int slot);
  std::vector<IUsbThreadUser*> NewDevices();
  std::vector<std::string> GetMissingDisconnects();
  uint8_t ClosedDevices();
  bool IsReconnected() const { return isReconnected_.load(); }
  void SetReportReadTries(int32_t tries) { report_read_tries_.store(tries); }

  // ---- The board ----------------------------------------------------------------------------
  bool OpenUSB();
  bool Open_Linux();
  void CloseUSB();
  bool GetUSBOpened();
  // The open board, shared so that a read in progress keeps it alive; nullptr when closed.
  std::shared_ptr<ICdcPort> LibDeviceCDC();
  // One read of at least 64 bytes into the read buffer; the count, 0 on a time-out.
  uint32_t ReadUSB(uint32_t n);

  // ---- Commands -----------------------------------------------------------------------------
  // Queues a frame; user nullptr for a "UserID=<n>" disconnect entry. False, nothing queued,
  // when the frame's length byte does not match it (a command of 256 bytes or more).
  bool AddCommand(const std::string& frame, IUsbThreadUser* user);
  void RequestHardFeature();
  // Asks the thread to end at its next empty read; neither ends nor waits.
  void Close();
  void DeleteCommands(IUsbThreadUser* user);
  int32_t GetPendingCmdsCount() const { return pending_count_.load(); }
  // Sends the first queued entry unless it must wait; true when it was written.
  bool SendNextCommand();
  bool SwitchToUser(IUsbThreadUser* user);
  bool SendCommandDisconnect(uint8_t user_id);
  bool SendCommandIntern(IUsbThreadUser* user, const std::string& frame);
  // Tools mode: one read cycle, and one send; both false once the thread has ended. sent, when
  // given, tells whether the first queued entry was written.
  bool Read();
  bool SendNext(bool* sent = nullptr);
  void SimulateDataLoss();
  // The thread body; also callable on a suspended thread (tests).
  void Execute();

  // ---- Readers ------------------------------------------------------------------------------
  uint32_t ReadCDCBlock();
  void ReadESP();
  bool ReadESPOneReport();
  bool ReadESPCheckHeader();
  bool ReadESPCheckValues(const TTransmitReport& report);
  IUsbThreadUser* ReadESPCheckNewTarget(const TTransmitReport& report, uint8_t u);
  IUsbThreadUser* ReadESPCheckTooMany(const TTransmitReport& report);
  bool ReadESPCheckRepeatAddr(IUsbThreadUser* user, const TTransmitReport& report);
  // A checked report that found its user: its route, the awaited answer it settles, its
  // delivery (thread lock held inside).
  void ReadESPProcessReport(IUsbThreadUser* user, const TTransmitReport& report);
  void ReadESPNoReceive();

  // ---- State seen by the users and tests ----------------------------------------------------
  int32_t TimeoutCount() const { return timeout_count_.load(); }
  int32_t TimeoutCountLimit() const { return FTimeoutCountLimit; }
  bool CloseRequested() const { return close_requested_.load(); }
  bool StopExpected() const { return stop_expected_.load(); }
  bool CheckMissingDisconnects() const { return checkMissingDisconnects_.load(); }
  bool IgnoreDataUntilStreamInterrupted(int user_id) const;
  bool HardFeatureRequested() const { return hard_feature_requested_.load(); }
  bool ConnectedUsersExpected() const { return connected_users_expected_.load(); }

 private:
  enum class Level { Info, Warn, Error };
  struct Command {
    std::string frame;  // or "UserID=<n>" for a disconnect
    IUsbThreadUser* user = nullptr;
    uint64_t id = 0;  // finds the entry again after a send without the lock
  };
  // Which reader owns the rest of one ESP record.
  enum class EspReaderKind { Stream, OneReport };
  // Where a report that found its user goes (ReadESPProcessReport's steps, under mutex_).
  enum class EspReportRoute { Data, Tools, Skip };
  EspReportRoute ReadESPReportRoute(IUsbThreadUser* user, const TTransmitReport& report);
  // Settles an awaited answer the report gives; an NVS answer's wait ends only after its
  // delivery (ReadESPEndNVSWait), since a reader that sees no answer awaited takes what it holds
  // as complete. True when the report is that NVS answer.
  bool ReadESPSettleAwaited(IUsbThreadUser* user, const TTransmitReport& report);
  void ReadESPEndNVSWait(IUsbThreadUser* user);
  void ReadESPDeliverTools(IUsbThreadUser* user, const TTransmitReport& report);
  void ReadESPDeliverData(IUsbThreadUser* user, const TTransmitReport& report);
  // The hardware feature word read for every user of the board.
  void ReadESPHardFeature(uint32_t word);
  // The phases of one Coldfire block (ReadCDCBlock).
  struct TCdcHeaderRead {
    std::string Raw;  // the bytes of the header read
    uint32_t Count = 0;
    uint32_t Consumed = 0;  // the result when the block ends at its header
    TCDCHeaderBlock Header;
    std::string Hex, Text;  // the header for the log lines
    bool LowLevel = false;
  };
  struct TCdcBodyRead {
    bool Failed = false;    // a read failed: Code, Detail, LastCount tell
    bool TimedOut = false;  // nothing came for the thread's time-out count
    uint32_t Code = 0;
    std::string Detail;
    uint32_t LastCount = 0;
  };
  struct TCdcTarget {
    IUsbThreadUser* User = nullptr;
    uint8_t UserId = 255;
    bool Ignored = false;  // nobody takes the block
  };

  TQV_UsbThread(IUsbThreadUser* owner, bool isReconnected, bool CreateSuspended);
  void Start();

  // Logging: the thread's logger, a user's logger when it differs, and the stream loggers.
  int32_t LoggerId() const { return logger_id_.load(); }
  void LogT(Level level, std::string_view text);
  void LogU(IUsbThreadUser* user, Level level, std::string_view text);
  void LogS(Level level, std::string_view text);
  void LogUS(IUsbThreadUser* user, Level level, std::string_view text);
  void LogTerminated();
  std::string CmdLogText(IUsbThreadUser* user, std::string_view frame) const;

  // The owner while it is a user; nullptr once every user left. Lock held.
  IUsbThreadUser* Owner() const;
  void SetLastError(uint32_t code, std::string text);
  void ClearFormatError();
  bool FormatErrorPending() const;
  // Ends the thread with an error: code, text, the line "TQV_UsbThread: <text>", TERMINATED.
  void EndWithError(uint32_t code, const std::string& text, bool as_error_line);
  // Ends the thread after a failed port read: the error goes to the owner too, and the line is
  // line_prefix + the owner's error text + " ###". Lock held.
  void EndWithReadFailure(uint32_t code, const std::string& detail, std::string_view line_prefix);
  void RemoveQueued(size_t index);
  // Takes the entry off the queue when it is still there.
  void ForgetQueued(uint64_t id);
  // The user is still one of this thread's (lock held).
  bool IsUser(IUsbThreadUser* user) const;
  // SendCommandIntern's steps after the write (lock held): a write that failed ends the thread;
  // a sent command's effects: the ignore-data rule of a command that clears the board's data,
  // the stop or reset it is, the pause the next command waits, and the answer an ESP board owes.
  void CommandWriteFailed(IUsbThreadUser* user, ICdcPort& port, const std::string& log_text);
  void IgnoreDataOfClearedUser(IUsbThreadUser* user);
  void NoteStopOrReset(IUsbThreadUser* user, IUsbThreadUser* owner, std::string_view command);
  void DelayAfterCommand(IUsbThreadUser& owner, std::string_view command);
  void AwaitAnswerTo(IUsbThreadUser& user, const std::string& command);
  // The response the first queued command is held back for (crt_none when it is not held, or
  // held for the login, which has a wait of its own). Lock held.
  TCmdResponseType FrontHeldForResponse() const;
  // Drops that held command when the board's silence ends the wait. Lock held.
  void DropHeldCommand(std::string_view who, TCmdResponseType held);
  bool QueueHolds(const std::string& text) const;
  bool InMissingDisconnects(const std::string& entry) const;
  void AddMissingDisconnect(uint8_t u, std::string_view who);
  // Picks the new owner after the owner left; lock held.
  void HandOver(IUsbThreadUser* leaving, IUsbThreadUser* successor, bool take_position);
  IUsbThreadUser* HighestSlotUser(IUsbThreadUser* except) const;
  IUsbThreadUser* FirstSlotUser(IUsbThreadUser* except) const;
  void ReadOnce();
  // One read of the port into buffer. In the running loop it waits the read time-out only while
  // no queued command may go: it ends once the first one may (its pacing delay passed, its
  // user awaits no answer), and a command queued meanwhile wakes it (AddCommand); such a read
  // that got nothing sets read_made_way_ and is no empty read. Elsewhere the port's own read.
  bool ReadPort(ICdcPort& port, std::span<uint8_t> buffer, uint32_t& got);
  // Milliseconds until the first queued entry may go (0: now), or -1 while none may go before
  // something else happens: nothing queued, its user awaits an answer, a Coldfire board's delay
  // waits for one. Lock held.
  int64_t MsUntilFrontMayGo(uint64_t& front_id);
  // The entry waits for its user's answer and must stay queued. Lock held.
  static bool HeldForAnswer(const Command& entry);
  // ReadCDCBlock's phases: the header (false when the block ends there; takes the lock), the
  // block area (without the lock), the target and its header flags, the delivery (lock held).
  bool ReadCDCHeader(ICdcPort& port, std::unique_lock<std::recursive_mutex>& lock,
                     TCdcHeaderRead& head);
  void NoCDCHeader(IUsbThreadUser* owner);
  TCdcBodyRead ReadCDCBody(ICdcPort& port, uint32_t size, std::string& body);
  TCdcTarget FindCDCTarget(const TCDCHeaderBlock& header, bool low_level);
  bool TakeNewUserForSlot(uint8_t u);
  void ApplyCDCHeaderFlags(IUsbThreadUser& target, const TCDCHeaderBlock& header, uint8_t u,
                           bool low_level);
  uint32_t FinishCDCBlock(const TCdcHeaderRead& head, const TCdcBodyRead& read,
                          const TCdcTarget& to, const std::string& body);
  void DeliverCDCPayload(IUsbThreadUser& target, const TCDCHeaderBlock& header, uint8_t u,
                         const std::string& payload);
  bool DuringReconnect() const;

  // Delivery into a user's buffers: on overflow the user is told, the buffer reset and the
  // bytes written again.
  void Deliver(IUsbThreadUser* user, std::string_view bytes, std::string_view overflow_line);
  void InsertFrame(IUsbThreadUser* user, std::string_view frame, std::string_view overflow_line);
  void DeliverTools(IUsbThreadUser* user, std::string_view bytes);
  void ClearAndIgnore(IUsbThreadUser* user);

  // What follows once a complete ESP record was checked: a report of an orphaned board-side
  // user or of one without a slot here is dropped; else its user is found (a new one taking
  // its slot, or the answer to a user too many), it goes to that user's log, a report the
  // board repeats during a reconnect is dropped, a pending login ends and a pending format
  // error is delivered first, then the report is processed. False when the report was
  // dropped or no user took it.
  bool ReadESPRoute(const TTransmitReport& report, EspReaderKind kind);
  void ReadESPDataLoss();
  void DropReport(const TTransmitReport& report);
  void QueueOrphanDisconnects();
  // Moves bytes of the read buffer into FremainingData until it holds want bytes.
  void MoveToRemaining(uint32_t& pos, uint32_t n, size_t want, bool as_error);
  // Hex of the first count held bytes for a log line, the password hidden.
  std::string HeldHex(size_t count) const;

  mutable std::recursive_mutex mutex_;
  std::atomic<int32_t> logger_id_;
  std::atomic<bool> terminated_{false};

  // Under mutex_.
  IUsbThreadUser* FOwner;
  bool owner_present_ = true;
  std::vector<IUsbThreadUser*> FNewDevices;
  std::array<IUsbThreadUser*, 5> FDevices{};  // slots 1 to 4
  int32_t DeviceCount_ = 0;
  IUsbThreadUser* target_user_ = nullptr;
  uint8_t disconnect_user_id_ = 0;
  IUsbThreadUser* tools_data_user_ = nullptr;
  std::vector<std::string> MissingDisconnects;
  uint8_t FClosedDevices = 0;
  std::shared_ptr<ICdcPort> FLibDeviceCDC;
  std::deque<Command> queue_;
  uint64_t next_command_id_ = 1;
  uint64_t sending_id_ = 0;  // the entry in the write (0: none); under mutex_
  bool open_error_reported_ = false;

  // Fixed at creation: the board does not change.
  const std::string display_name_;
  const uint16_t vid_;
  const uint16_t pid_;
  const std::string serial_;
  const bool is_esp_;
  const bool tools_mode_;
  int32_t FTimeoutCountLimit = 0;

  std::atomic<int32_t> pending_count_{0};
  std::atomic<bool> checkMissingDisconnects_{false};
  std::atomic<bool> isReconnected_;
  std::array<std::atomic<bool>, 5> IgnoreDataUntilStreamInterrupted_{};
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> stop_expected_{false};
  std::atomic<bool> hard_feature_requested_{false};
  std::atomic<bool> connected_users_expected_{false};
  std::atomic<bool> simulate_data_loss_{false};
  std::atomic<int32_t> timeout_count_{0};
  std::atomic<int32_t> report_read_tries_{kDefaultReportReadTries};
  std::atomic<uint64_t> login_wait_tick_{0};
  std::atomic<uint64_t> repeat_addr_tick_{0};

  mutable std::mutex error_mutex_;
  uint32_t last_error_code_ = 0;
  std::string last_error_text_;

  // Reading state: the reading thread's own (the user's thread in tools mode).
  std::vector<uint8_t> read_buffer_;
  std::string FremainingData;
  // The stream's last bytes taken into FremainingData, which always ends it: a dump of held
  // bytes still tells the password answer whose header went before them.
  std::string stream_tail_;
  // The running loop's reads make way for queued commands (ReadPort).
  bool paced_reads_ = false;
  bool read_made_way_ = false;
  // The entry the last read made way for; a read never ends at once for it again.
  uint64_t made_way_for_ = 0;
  bool first_block_ = true;
  uint32_t last_repeated_ptr_ = 0;

  TSysThread thread_;
  std::mutex end_mutex_;
  std::condition_variable end_cv_;
  bool running_ = false;
};

}  // namespace qv
