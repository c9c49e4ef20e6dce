// The LAN board of a ZRV2 device as a device object.
//
// Two TCP roles at once: every request (CONNECT, DISCONN, CMD, block transfer) goes to the
// board's command port 1024 on a connection of its own that carries one request and one
// answer line; the board streams its reports on a data connection that it opens back to a
// local server of this object after an accepted CONNECT.
//
// What a caller (the upload engine, through the base device and its report reader) uses, in
// this order:
//   1. Create it with the board's dotted IPv4 address. While the port is closed: SetTimings,
//      SetCryptPassword (the tools-mode login; never logged), SetServerPort (keeps the data
//      server on the port of an earlier open), and the base device's settings.
//   2. OpenPort: a ping, the data server, CONNECT (repeated while the board asks for it), the
//      wait for the board's data connection; in tools mode then the login and 0x85 0x10.
//      ServerPort tells the port the server got.
//   3. DeviceWrite sends at once and waits for the answer: it waits out the pacing delay
//      first, sends one CMD request and repeats it (four tries in all) while the board
//      answers busy; true means the board took the command. Nothing is queued here
//      (GetPendingCmdsCount is 0). The first version request after a CONNECT is reported
//      written but not sent to an ESP board.
//   4. Reads come from the buffers the data connection fills (at most 255 bytes a read, as
//      the base device says). A read that finds nothing after a long silence starts the
//      recovery with AutoRecover, else it leaves QV_HardwareFault.
//   5. Images go as one block: BlockTransferStart (at most kMaxBlockLength bytes), pieces
//      through BlockTransferContinue, paced at least the block delay apart, then
//      BlockTransferStop, or BlockTransferCanceled after a failure. While a block is open the
//      command connection is busy and DeviceWrite is refused.
//   6. ClosePort: when the board answers ping, DISCONN and the server stops; otherwise (or
//      when DISCONN fails) a missing-disconnect entry is left, which a later CONNECT uses to
//      free the user slot, and an unreachable board's server stays for the next open.
// The requests (StartData, StopData, SendServerCmd), the data server's steps, the frame
// builders and the recovery steps are this transport's own; the engine calls none of them.
//
// Threads: the owner (the upload worker, or the GUI thread for the synchronous checks) opens,
// closes, reads and writes. The data server runs one thread per accepted connection
// (ServerConnect, ServerExecute, ServerDisconnect run there); one-shot threads serve side
// requests. Numbers and flags shared between them are atomic; strings are kept under the
// device's string lock; the server and the data connection under the data lock. No lock of
// this class is held while it waits or talks to the network, nor while it logs, except the
// parse lock: a data server thread holds it for one parse of its read, so that a replaced data
// connection never parses into the buffers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devicelib/base_device.h"
#include "devicelib/child_process.h"
#include "devicelib/secret_bytes.h"
#include "devicelib/text_utils.h"
#include "devicelib/transmit_report.h"
#include "lan/lan_timings.h"
#include "lan/tcp_server.h"
#include "lan/tcp_socket.h"

namespace qv {

class TTCPThread;
struct TCDCHeaderBlock;

// ---- The process-wide list of user slots a close could not free ----------------------------

// Entries "UserID=<user ID>Port=<server port, 4 upper-case hex digits>", e.g.
// "UserID=2Port=A1F4", each a user slot on a board that no DISCONN freed.
class TNetMissingDisconnectList {
 public:
  struct TTaken {
    std::vector<std::string> Taken;                         // removed, in list order
    std::vector<std::pair<size_t, std::string>> Remaining;  // index before removal, entry
  };

  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  bool Empty() const;
  void Clear();
  // Removes every entry of exactly this user ID ("UserID=2Port=" never matches user 25).
  TTaken TakeUser(uint8_t user_id);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

TNetMissingDisconnectList& NetMissingDisconnects();
std::string MissingDisconnectEntry(uint8_t user_id, uint16_t port);
// The user ID 1 to 4 of such an entry; 255 when it names none.
uint8_t MissingDisconnectUser(std::string_view entry);

// ---- Answers -------------------------------------------------------------------------------

enum class TLanRequestKind : uint8_t {
  Connect,
  Disconnect,
  Try,
  Cmd,
  BlockStart,
  BlockStop,
};

// The result an answer line leaves for a request: QV_No_Err for "ok", QV_Err_RequestTimeout
// for an empty answer, QV_Err_RepeatRequest where the board asks for the request again,
// QV_Err_AlreadyConnected and QV_TooManyUser for the CONNECT answers "sv" and "ab",
// QV_Err_RequestDenied for everything else.
QV_Result LanAnswerResult(TLanRequestKind kind, std::string_view answer);

// ---- The device ------------------------------------------------------------------------------

class TQV_NetworkDevice : public TQV_BaseDevice {
 public:
  static constexpr uint16_t kCommandPort = 1024;
  // Longest command a CMD request can carry (its length is one byte).
  static constexpr size_t kMaxCmdLength = 255;
  // Most bytes one block request covers; an image for the LAN board goes as one block, so the
  // uploader checks images against it before a run starts.
  static constexpr uint32_t kMaxBlockLength = 0x100000;
  static constexpr int kConnectAttempts = 4;
  static constexpr int kWriteAttempts = 4;
  static constexpr int kDisconnectAttempts = 4;
  static constexpr int kCloseWaitSteps = 20;
  // Connections the board may hold to the data server; beyond, the oldest other one is closed.
  static constexpr size_t kMaxBoardConnections = 4;

  TQV_NetworkDevice(int32_t logger_id, int32_t device_index, TQV_Event* receive_event,
                    bool reset_event_on_empty, std::string ip, std::string host_name);
  ~TQV_NetworkDevice() override;

  // Call while the port is closed; tests shrink the waits with it.
  void SetTimings(const TQV_LanTimings& timings);
  TQV_LanTimings Timings() const;

  // ---- Operations of the base device ----
  std::string ToString() const override;
  std::string GetHostName() override { return FHostName; }
  std::string GetIPAddress() override { return FIPAddress; }
  int32_t GetSerialNumberValue() override;
  // There is no reader thread to lose.
  bool CheckThreadEnd() override { return false; }
  bool ClosePort() override;
  bool OpenPort(std::string& error_text) override;
  void DeviceRead(std::string& out, uint32_t count) override;
  bool DeviceWrite(const std::string& command) override;
  void ToolsRead(std::string& out, uint32_t count) override;
  bool SkipReceived(uint32_t count) override;
  void PeekData(std::string& out, uint32_t count) override;
  bool PeekChar(uint8_t& out) override;

  // ---- Operations of its own ----
  // The data server's execute step: reads what the connection brings within its read time-out
  // and hands it on. Called again and again while the connection lasts.
  virtual void ServerExecute(const std::shared_ptr<TTcpConnection>& connection);
  virtual void ServerExecute_Coldfire(std::string_view bytes);
  virtual void ServerExecute_ESP(std::string_view bytes);
  // Frame builders: the bytes to send and the text that stands for them in logs and errors.
  // keyword is "CONNECT", "DISCONN" or "TRYBABY".
  virtual void BuildRequest(std::string_view keyword, std::string& bytes, std::string& display);
  virtual void BuildBlockRequest(uint32_t length, uint32_t address, bool encrypted,
                                 std::string& bytes, std::string& display);
  virtual void BuildCmdRequest(std::string_view command, std::string& bytes, std::string& display);

  // Requests.
  bool StartData();
  bool StopData();
  bool SendServerCmd(const std::string& command);
  bool BlockTransferStart(uint32_t length, uint32_t address, bool encrypted);
  bool BlockTransferContinue(std::string_view bytes);
  bool BlockTransferStop();
  void BlockTransferCanceled();

  // Data server.
  std::string GetServerAddress() const;
  void SetServerPort(uint16_t port);
  bool GetServerActive();
  bool StartServer();
  // send_disconnect false: a DISCONN that is due is not sent (one just failed).
  bool StopServer(bool send_disconnect = true);
  void ServerConnect(const std::shared_ptr<TTcpConnection>& connection);
  void ServerDisconnect(const std::shared_ptr<TTcpConnection>& connection);
  static std::string GetBindingText(const TTcpConnection* connection);
  // GetBindingText of the current data connection; empty when there is none.
  std::string DataConnectionBindingText() const;

  // Reachability, errors, reconnect.
  // cancel ends a ping that hangs (the one-shots' pings, when the device goes).
  bool CheckIP(const std::string& ip, const TChildCancel* cancel = nullptr);
  std::string SocketError(int code, const std::string& message);
  void CheckReconnect();
  void TestCloseDataConnection();
  bool ReceiveTimeExceeded();
  bool RecoverFromTCPError();
  // The side requests; each runs on a one-shot thread of its own, with a client of its own.
  bool TestDataConnected();
  bool ReadHardFeature();

  void SetCryptPassword(std::string_view password);

  const std::string& DeviceAddress() const { return FDeviceAddress; }
  uint16_t ServerPort() const { return FServerPort.load(); }
  int64_t BlockTotal() const { return FBlockTotal.load(); }
  uint64_t ConnectTick() const { return FConnectTick.load(); }

  static std::string BytesToAnsiString(const TByteArray& bytes) { return ByteArrayToString(bytes); }
  static TByteArray AnsiStringToBytes(std::string_view bytes) {
    return TByteArray(bytes.begin(), bytes.end());
  }

 protected:
  // The local address the board connects back to: the one its command connection came from
  // (set by CONNECT, and by TRYBABY while none is known).
  void ServerIP(const std::string& text);

  // What destruction does first: closes the port, stops the data server and the one-shot
  // threads and joins them. A derived class calls it in its own destructor, so that no thread
  // of this object meets a half-destroyed one. Runs once.
  void ShutDownDevice();

 private:
  enum class TStopDataClient : uint8_t { Owner, Temporary };

  // Log lines that begin with the object's name, and stream-log lines.
  void LogLine(std::string_view text) const;
  void LogErrorLine(std::string_view text) const;
  void LogStream(std::string_view text) const;

  // Requests (network_device_requests.cpp).
  std::string UserCharFor(uint8_t user_id) const;
  std::string ReplyEndpoint(uint16_t port) const;
  std::unique_ptr<TTcpClient> NewClient() const;
  bool StopDataWith(TStopDataClient which);
  // SendServerCmd's phases: the length and ping checks, the request on the connection (false:
  // the error is set), the pacing the command asks for, and the answer the stream owes it.
  bool ServerCmdMayGo(const std::string& command);
  bool ServerCmdRequest(const std::string& command);
  void DelayAfterServerCmd(const std::string& command);
  void AwaitAnswerToServerCmd(const std::string& command);

  // One request on a connected client, as every request but CONNECT makes it. Op names it in
  // the log lines; the block start logs the tick count with its wait and its answer.
  struct TLanRequest {
    explicit TLanRequest(std::string_view op, bool with_ticks = false)
        : Op(op), WithTicks(with_ticks) {}
    std::string_view Op;
    bool WithTicks;
    std::string Frame;  // wiped once written: a login's frame carries the password
    std::string Display;
  };
  enum class TAnswerEnd : uint8_t { Answer, TimedOut, Closed, Failed };
  struct TLanAnswer {
    TAnswerEnd End = TAnswerEnd::Answer;
    std::string Text;  // empty when the read timed out
    int Errno = 0;
    std::string Message;
    // An answer line came, or the read timed out (an empty answer).
    bool Came() const { return End == TAnswerEnd::Answer || End == TAnswerEnd::TimedOut; }
  };
  // Writes the frame, logs "<op> <display> -> Warte auf Antwort" once it is out, reads one line
  // within the answer time-out and logs "<op> Antwort=<answer>"; evaluate takes the answer, and
  // after it a read that timed out closes the socket ("<op> DisconnectSocket"). A write or read
  // that failed (Came() false) returns without evaluate, for the caller's own text.
  TLanAnswer RequestRoundTrip(TTcpConnection& client, TLanRequest& request,
                              const std::function<void(const std::string& answer)>& evaluate);
  std::string CommandErrorText(std::string_view command) const;
  // A failed connect of CONNECT, DISCONN, TRYBABY or the hardware-feature read: SocketError's
  // text for a socket error, else the message on one line.
  std::string ConnectErrorText(const TIoResult& r);
  // Waits out a pending command delay; a 1 on an ESP board is cleared instead.
  void WaitCommandDelay(const char* op, bool as_error);
  // The ignore-data rule after a write: clears the receive buffer when the flag is still set,
  // in one step with the parser's reset of the flag.
  void ClearReceiveIfStillIgnoring();
  void StartIgnoringData(bool& previous);
  // Clears IgnoreDataUntilStreamInterrupted and the receive buffer in one step against
  // ClearReceiveIfStillIgnoring; the stream parser calls it for a cleared-buffer mark.
  void EndIgnoringData();
  void FreeClient(std::unique_ptr<TTcpClient>& client, const char* op);

  // Server (network_device_server.cpp).
  void StopServerThreads();
  // The calling thread is one of this device's server threads.
  bool OnServerThread() const;
  bool AcceptPeer(const TTcpConnection& connection);
  void ServeConnection(const std::shared_ptr<TTcpConnection>& connection);
  // Joins and frees a server whose stop was asked for from one of its own threads.
  void FinishPendingServerStop();
  void RequestServerStopFromServer();
  std::shared_ptr<TTcpConnection> DataConnection() const;
  bool IsDataConnection(const TTcpConnection* connection) const;
  bool DataConnectionConnected() const;
  // Ends the data connection (from any thread); true when there was one.
  bool DisconnectDataConnection();
  void AddMissingDisconnect(const char* op);

  // Open and close (network_device.cpp).
  bool OpenPortSteps();
  bool WaitForDataConnection();
  bool ToolsModeLogin();
  void ResetInterruption();
  bool ReadsGiveUp();

  // Stream parsing (network_device_stream.cpp).
  void CheckPeer(std::string_view bytes);
  void LogFrames(int32_t logger_id, std::string_view bytes) const;
  // The receive buffer's writes with overflow handling: a full buffer is reset and the bytes
  // written once more. cleared_line: the stream log gets the BUFFER CLEARED line.
  void WriteReceived(std::string_view bytes, bool cleared_line);
  void InsertReceived(std::string_view frame, bool cleared_line);
  void HandleReceiveOverflow(bool cleared_line);
  // Keeps the unparsed end of a read for the next one (FParseLock held).
  void KeepRemainingData(std::string_view bytes);
  // ServerExecute_ESP's steps (FParseLock held): the magic search (the position of the next
  // report), the wait for a whole report (false: its bytes are kept for the next read), a
  // second magic in a report the board's ring cut (its position, npos when none), and the
  // report's processing: where it goes, and its delivery.
  enum class TEspReportRoute : uint8_t { Tools, Data, Kept };
  size_t SkipToEspMagic(std::string_view bytes, size_t u);
  bool WholeEspReportAt(std::string_view bytes, size_t u, size_t& size);
  size_t SecondMagicOnBufferLimit(std::string_view bytes, size_t u, const TTransmitReport& report,
                                  std::string_view report_bytes);
  void ProcessEspReport(const TTransmitReport& report, std::string_view report_bytes,
                        bool scrambler_in_flags);
  TEspReportRoute RouteEspReport(const TTransmitReport& report, bool scrambler_in_flags);
  // NVS reads on the stream (the base device's NVSReads): a read request noted before it goes
  // out (true: noted; one that then does not go out is taken back with UnnoteNVSRepeat), and
  // the fate of an answer: only the open read's first answer of its item reaches the tools
  // buffer (true: dropped). The notes end when the port closes or opens (ForgetNVSReads).
  bool NoteNVSRead(const std::string& command, bool awaiting);
  void UnnoteNVSRepeat(const std::string& command);
  bool DropNVSAnswer(const TTransmitReport& report);
  void ForgetNVSReads();
  uint64_t NVSAnswerWaitMs() const override { return Timings().NvsAnswerWaitMs; }
  void DeliverEspTools(const TTransmitReport& report, bool scrambler_in_flags);
  void DeliverEspData(const TTransmitReport& report, std::string_view report_bytes,
                      bool scrambler_in_flags);
  // ServerExecute_Coldfire's steps (FParseLock held): a bad header skipped to the next magic
  // (the bytes skipped), the header's logs, user and buffer amount (its hex text), the first
  // block after a reopen (false: a repeated block, dropped), the buffer flags, and the payload
  // to the tools or the receive buffer.
  size_t SkipBadCdcHeader(std::string_view rest, const TCDCHeaderBlock& header);
  std::string NoteCdcHeader(const TCDCHeaderBlock& header);
  bool CdcBlockFitsAfterReopen(const TCDCHeaderBlock& header, std::string_view payload);
  void ApplyCdcHeaderFlags(const TCDCHeaderBlock& header);
  void DeliverCdcPayload(const TCDCHeaderBlock& header, std::string_view payload);
  // A new data connection starts its stream afresh.
  void ResetStreamForNewConnection();
  void MarkReceivedNow();
  void EndIgnoringDataLogged(const char* heading, bool cleared_line);

  // Recovery (network_device_recovery.cpp).
  void StartTryRequest();
  // Evaluates a finished TRYBABY; false: the connection is to be opened again.
  bool EvaluateTryRequest();
  bool RecoverReopen();
  // The one-shot's client, or nullptr once the one-shots are stopped.
  std::shared_ptr<TTcpClient> OneShotClient(std::shared_ptr<TTcpClient>& slot);
  // After a connect: a stop that came meanwhile also ends this connection.
  void ShutDownIfStopped(TTcpClient& client);
  void FreeOneShotClient(std::shared_ptr<TTcpClient>& slot, const std::shared_ptr<TTcpClient>& c);

  // One-shot threads: stopped and joined before the device goes (network_device_recovery.cpp).
  // Refused (false) once the device stops them.
  bool StartOneShot(std::function<bool()> function, std::string_view name_suffix);
  void StopOneShots();

  std::string PingErrorText() const;
  std::string ServerIPText() const;

  // ---- Fields ----
  // Guards the strings of this object.
  mutable std::mutex FStringLock;
  TQV_LanTimings FTimings;  // FStringLock

  std::atomic<bool> FTestCloseDataConnection{false};
  std::atomic<bool> DeviceDisconnectNeccessary{false};
  std::string FMissingDisconnect;  // FStringLock
  std::atomic<bool> FDisconnectRequested{false};
  const std::string FHostName;
  const std::string FIPAddress;
  const uint16_t FPort = kCommandPort;
  const std::string FDeviceAddress;
  // Owner thread only; threads off the owner use clients of their own.
  std::unique_ptr<TTcpClient> DeviceManagementConnection;
  // Owner thread only: a block transfer holds DeviceManagementConnection.
  bool FBlockOpen = false;
  TSecretBytes FCryptPassword;  // FStringLock
  // Clients of the one-shot requests, reachable for a shutdown from the owner: FThreadLock.
  std::shared_ptr<TTcpClient> FTryClient;
  std::shared_ptr<TTcpClient> FHardFeatureClient;

  // The data server and the data connection: FDataLock.
  mutable std::mutex FDataLock;
  std::unique_ptr<TTcpServer> FServer;
  std::shared_ptr<TTcpConnection> DeviceDataConnection;
  // The board's connections to the server, oldest first.
  std::vector<std::weak_ptr<TTcpConnection>> FBoardConnections;
  // A server thread asked for the stop; the owner's next operation joins and frees.
  std::atomic<bool> FServerStopPending{false};

  std::string FServerIP;       // FStringLock
  std::string FServerIPBytes;  // FStringLock
  std::atomic<uint16_t> FServerPort{0};
  std::atomic<int32_t> FInterruptCount{0};
  std::string FPingError;  // FStringLock
  std::atomic<bool> FPingNeeded{false};
  std::atomic<bool> FReconnected{false};
  std::atomic<uint8_t> FConnectUserID{255};
  std::atomic<uint8_t> FErrorFlags{0};
  std::atomic<bool> FReconnectRequested{false};

  // One-shot threads of this device, joined before it goes: FThreadLock.
  std::mutex FThreadLock;
  std::condition_variable FOneShotsChanged;
  std::vector<std::shared_ptr<TTCPThread>> FOneShots;
  bool FOneShotsStopped = false;
  int FOneShotsStarting = 0;
  // Kills the one-shots' ping when the device goes.
  TChildCancel FOneShotCancel;
  std::string FTryErrorText;  // FStringLock
  std::atomic<QV_Result> FTryError{QV_No_Err};
  std::atomic<bool> FTryOk{false};
  // 0 none, 1 running, 2 finished and not yet evaluated; written last (release).
  std::atomic<uint8_t> FTryState{0};

  const std::string FLogName = "TQV_NetworkDevice";
  std::atomic<int64_t> FBlockTotal{0};
  std::atomic<bool> FReadConnectedUsers{false};
  std::atomic<bool> FHardFeaturePending{false};
  // Whether the last NoteNVSRead asked again for the item of the open read.
  std::atomic<bool> FNVSRepeatNoted{false};
  std::atomic<bool> FFirstReceive{true};
  std::atomic<bool> FFormatErrorPending{false};
  // Tick of the last received data; 0 = none yet.
  std::atomic<uint64_t> FLastReceiveTime{0};
  // The silence limit counts as exceeded already (a board that is restarting).
  std::atomic<bool> FReceiveTimeForced{false};
  std::atomic<uint64_t> FConnectTick{0};
  // Bytes of the ServerExecute call in progress not parsed yet.
  std::atomic<int32_t> FUnprocessedBytes{0};
  std::atomic<bool> IgnoreDataUntilStreamInterrupted{false};
  // Makes the ignore-data check and the buffer clear one step against the parser.
  std::mutex FIgnoreDataLock;
  std::atomic<bool> FIgnoreFirstVersionCmd{false};
  bool FShutDown = false;  // owner thread: ShutDownDevice ran

  // Stream parser state of the data connection's thread: FParseLock.
  std::mutex FParseLock;
  std::string FRemainingData;
  std::string FLastBlockHeader;
};

}  // namespace qv
