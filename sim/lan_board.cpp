/*
 * Runs a simulated board's network side for tests, on three kinds of thread. Server connection
 * threads parse requests, pass commands and block bytes to the board core and send scripted
 * answers. Each data link has its own thread, which drains the core's output for that link, and
 * one restart thread takes the board off its address and brings it back. Scripts, records and the
 * link list are guarded by mutex_, the server and marker state by server_mutex_. Threads are asked
 * to end through flags that their loops poll, and only then joined.
 */
#include "sim/lan_board.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

#include "devicelib/tick.h"
#include "sim/cdc_block.h"
#include "sim/esp_report.h"

namespace qv::sim {
namespace {

// Poll step of the board's threads: how soon they notice a stop or a queued output.
constexpr uint64_t kPollMs = 5;
// Bounds both the connect and each send of a data link, so its thread cannot hang for long on a
// program that does not read.
constexpr uint64_t kConnectBackTimeoutMs = 2000;
constexpr size_t kReadChunk = 65536;

// The four octets of a dotted address; false for anything else.
bool DottedOctets(const std::string& ip, int (&parts)[4]) {
  const char* p = ip.data();
  const char* end = ip.data() + ip.size();
  for (int i = 0; i < 4; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || parts[i] < 0 || parts[i] > 255) return false;
    p = next;
    if (i < 3) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  return p == end;
}

bool IsLoopbackAddress(const std::string& ip) {
  int parts[4] = {};
  return DottedOctets(ip, parts) && parts[0] == 127;
}

// 192.0.2.0/24 is reserved for documentation and never routed: what a faked name service
// answers for a board's host name. Only the fake ping's marker is kept for it; nothing is
// sent there.
bool IsDocumentationAddress(const std::string& ip) {
  int parts[4] = {};
  return DottedOctets(ip, parts) && parts[0] == 192 && parts[1] == 0 && parts[2] == 2;
}

std::chrono::milliseconds Ms(uint64_t ms) {
  return std::chrono::milliseconds(ms);
}

}  // namespace

LanBoard::LanBoard(BoardCore& core, LanBoardOptions options)
    : core_(core),
      options_(std::move(options)),
      connect_back_(options_.connect_back),
      stream_interval_ms_(options_.stream_interval_ms) {
  // Opened before any thread runs and closed only after Stop() in the destructor, so HandleRequest
  // can fall back on it at any time.
  control_link_ = core_.OpenLink();
}

LanBoard::~LanBoard() {
  Stop();
  core_.CloseLink(control_link_);
}

// Brings the board up, or leaves it standing by with only the restart thread running when the core
// answers at another address. After Stop() it may be called again: the lease is kept and stopping_
// is cleared.
bool LanBoard::Start(std::string& error) {
  if (!IsLoopbackAddress(options_.ip)) {
    error = "not a loopback address: " + options_.ip;
    return false;
  }
  if (!lease_) {
    lease_ = LanAddressLease::Take(options_.ip, error);
    if (!lease_) return false;
  }
  // Must come before the server and the restart thread start, since their loops end as soon as
  // they see stopping_ set.
  stopping_.store(false);
  // A board that answers at another address now: this one stands by until it moves here.
  const std::string at = core_.LanAddress();
  if (at.empty() || at == options_.ip) {
    {
      // The lock covers only the listen: SetMarkers below takes server_mutex_ itself, and the
      // mutex is not recursive.
      std::lock_guard lock(server_mutex_);
      if (!ListenLocked(error)) return false;
    }
    core_.ClaimLanAddress(options_.ip);
    active_.store(true);
    SetMarkers(true);
  }
  // Assigning over a thread that is still joinable would terminate the process, so a second Start
  // keeps the running one.
  if (!restart_thread_.joinable()) restart_thread_ = std::thread(&LanBoard::RunRestarts, this);
  return true;
}

// On failure server_ is emptied again, because the other methods read a null server_ as "not
// listening".
bool LanBoard::ListenLocked(std::string& error) {
  server_ = std::make_unique<TTcpServer>(
      [this](const std::shared_ptr<TTcpConnection>& c) { ServeCommandConnection(c); });
  const TIoResult r = server_->Start(options_.port, options_.ip);
  if (!r.ok()) {
    error = fmt::format("cannot listen on {}:{}: {}", options_.ip, options_.port, r.Message);
    server_.reset();
    return false;
  }
  return true;
}

// The order matters. The restart thread is joined first, or its Return() could open a new server
// after this one is stopped. The server goes next, as its connection threads can still add data
// links through ConnectBack; only then is the list final and all links can be joined.
void LanBoard::Stop() {
  stopping_.store(true);
  changed_.notify_all();
  if (restart_thread_.joinable()) restart_thread_.join();
  {
    std::lock_guard lock(server_mutex_);
    if (server_) {
      server_->Stop();
      server_.reset();
    }
  }
  JoinFinishedDataLinks(true);
  SetMarkers(false);
}

// Opening a port that is already open changes nothing. A failed reopening has no return value to
// travel in, so it is recorded as a violation.
void LanBoard::CloseCommandPort(bool closed) {
  std::lock_guard lock(server_mutex_);
  if (closed) {
    if (server_) {
      server_->Stop();
      server_.reset();
    }
    return;
  }
  std::string error;
  if (!server_ && !ListenLocked(error)) Violation("command port: " + error);
}

bool LanBoard::Listening() const {
  std::lock_guard lock(server_mutex_);
  return server_ != nullptr && server_->Active();
}

// ---- Scripts ----

void LanBoard::Script(LanRequestKind kind, std::vector<LanAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& q = scripts_[kind];
  for (auto& a : answers) q.push_back(std::move(a));
}

void LanBoard::SetDefaultAnswer(LanRequestKind kind, LanAnswer answer) {
  std::lock_guard lock(mutex_);
  defaults_[kind] = std::move(answer);
}

void LanBoard::HoldAnswers(bool hold) {
  {
    std::lock_guard lock(mutex_);
    answers_held_ = hold;
  }
  changed_.notify_all();
}

// Kind holds and the general hold are independent: an answer waits while either applies, and
// HoldAnswers(false) does not lift a hold set here.
void LanBoard::HoldAnswers(LanRequestKind kind, bool hold) {
  {
    std::lock_guard lock(mutex_);
    if (hold) {
      held_kinds_.insert(kind);
    } else {
      held_kinds_.erase(kind);
    }
  }
  changed_.notify_all();
}

// Arms a single trigger: HandleRequest clears the prefix at the first match, and a later call
// replaces it. An empty prefix disarms it.
void LanBoard::HoldAnswersFromCommand(std::string prefix) {
  std::lock_guard lock(mutex_);
  hold_from_command_ = std::move(prefix);
}

// The wait is cut into short steps because Ending() also reads the core's power state, whose
// change does not notify changed_. It also returns when the board is ending, so a forgotten hold
// cannot block Stop().
void LanBoard::WaitWhileHeld(LanRequestKind kind) {
  std::unique_lock lock(mutex_);
  while ((answers_held_ || held_kinds_.count(kind) != 0) && !Ending()) {
    changed_.wait_for(lock, Ms(kPollMs));
  }
}

void LanBoard::ScriptCommand(std::string prefix, std::vector<LanAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& q = command_scripts_[std::move(prefix)];
  for (auto& a : answers) q.push_back(std::move(a));
}

void LanBoard::SetBlockFault(LanBlockFault fault) {
  std::lock_guard lock(mutex_);
  block_fault_ = fault;
}

// Looks in the command scripts, then the kind's script, then its default, and falls back to a
// plain "ok". With scripts for "A" and "AB", the command "ABC" uses up those of "AB" first, then
// those of "A". The count rises before the answer is sent, so WaitForAnswers does not prove that
// the program has received it.
LanAnswer LanBoard::NextAnswer(LanRequestKind kind, std::string_view command) {
  std::lock_guard lock(mutex_);
  ++answers_taken_[kind];
  changed_.notify_all();
  if (kind == LanRequestKind::Cmd) {
    std::deque<LanAnswer>* best = nullptr;
    size_t best_length = 0;
    for (auto& [prefix, answers] : command_scripts_) {
      if (answers.empty() || command.substr(0, prefix.size()) != prefix) continue;
      // The null test lets an empty prefix match too: its length 0 is not greater than the
      // starting best_length of 0.
      if (best == nullptr || prefix.size() > best_length) {
        best = &answers;
        best_length = prefix.size();
      }
    }
    if (best != nullptr) {
      LanAnswer a = std::move(best->front());
      best->pop_front();
      return a;
    }
  }
  auto& q = scripts_[kind];
  if (!q.empty()) {
    LanAnswer a = std::move(q.front());
    q.pop_front();
    return a;
  }
  auto it = defaults_.find(kind);
  return it == defaults_.end() ? LanAnswer{} : it->second;
}

// ---- Records ----

void LanBoard::Record(LanRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void LanBoard::Violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

std::vector<LanRequest> LanBoard::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<LanRequest> LanBoard::Requests(LanRequestKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<LanRequest> out;
  for (const auto& r : requests_) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

std::vector<std::string> LanBoard::RequestNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.emplace_back(LanRequestKindName(r.kind));
  return out;
}

// Counts from the board's construction, not from the call: with two requests of the kind already
// recorded, n = 3 waits for the next one and n = 2 returns at once.
bool LanBoard::WaitForRequests(LanRequestKind kind, size_t n, uint64_t timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, Ms(timeout_ms), [&] {
    return static_cast<size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [&](const LanRequest& r) { return r.kind == kind; })) >= n;
  });
}

bool LanBoard::WaitForAnswers(LanRequestKind kind, size_t n, uint64_t timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, Ms(timeout_ms), [&] {
    const auto it = answers_taken_.find(kind);
    return it != answers_taken_.end() && it->second >= n;
  });
}

std::string LanBoard::BlockData() const {
  std::lock_guard lock(mutex_);
  return block_data_;
}

std::vector<LanBlockRead> LanBoard::BlockReads() const {
  std::lock_guard lock(mutex_);
  return block_reads_;
}

size_t LanBoard::BlockBytes() const {
  std::lock_guard lock(mutex_);
  return block_data_.size();
}

std::vector<std::string> LanBoard::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

int LanBoard::BlocksCut() const {
  std::lock_guard lock(mutex_);
  return blocks_cut_;
}

int LanBoard::CommandConnections() const {
  std::lock_guard lock(mutex_);
  return command_connections_;
}

// ---- Command connections ----

void LanBoard::ServeCommandConnection(const std::shared_ptr<TTcpConnection>& connection) {
  if (core_.PoweredOff()) return;  // accepted just before the board went off: dropped
  // Collected over the whole connection, so HostClosed is reported once, after the request loop
  // has ended, even if further requests followed the restart command.
  bool restart_cmd = false;
  ServeRequests(*connection, restart_cmd);
  if (restart_cmd) {
    // The program closed the connection that carried the restart command (or the board did).
    core_.HostClosed();
    changed_.notify_all();
  }
}

void LanBoard::ServeRequests(TTcpConnection& connection, bool& restart_cmd) {
  int number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++command_connections_;
  }
  std::string buffer;
  while (!Ending()) {
    // Handles every complete request before reading again. If a read brings one and a half
    // requests, the first is handled and the half stays in buffer until the rest arrives.
    for (;;) {
      LanRequest request;
      size_t used = 0;
      std::string problem;
      const LanParse p = ParseLanRequest(buffer, request, used, problem);
      if (p == LanParse::Incomplete) break;
      if (p == LanParse::Bad) {
        Violation(problem);
        return;
      }
      // The request must be gone from buffer before it is handled: for a block, what follows it is
      // already block data, which ReceiveBlock takes from this same buffer.
      buffer.erase(0, used);
      request.connection = number;
      if (!HandleRequest(connection, std::move(request), buffer, restart_cmd)) return;
    }
    std::string chunk;
    // The short timeout only gives the loop a chance to see Ending(); a quiet connection is kept.
    const TIoResult r = connection.ReceiveSome(chunk, kReadChunk, 50);
    if (r.Status == TIoStatus::TimedOut) continue;
    if (!r.ok()) return;
    buffer += chunk;
  }
}

bool LanBoard::HandleRequest(TTcpConnection& connection, LanRequest request, std::string& buffer,
                             bool& restart_cmd) {
  request.tick_ms = GetTickMs();
  // Record() takes the request by move, and everything after it still needs the fields.
  const LanRequest copy = request;
  if (copy.kind == LanRequestKind::Cmd) {
    // The hold is set before the request is recorded, so a test woken by WaitForRequests finds it
    // already in force.
    std::lock_guard lock(mutex_);
    if (!hold_from_command_.empty() && copy.command.starts_with(hold_from_command_)) {
      answers_held_ = true;
      hold_from_command_.clear();
    }
  }
  Record(std::move(request));
  LinkId answer_link = 0;
  // A refused command returns before the core gets its frame, before any hold and without using up
  // a scripted answer.
  if (copy.kind == LanRequestKind::Cmd && core_.TakeRefusal(copy.command)) {
    return SendAnswer(connection, LanAnswer::Line("fe"));
  }
  if (copy.kind == LanRequestKind::Cmd) {
    LinkId link = control_link_;
    {
      std::lock_guard lock(mutex_);
      // New links are appended, so the last open one found is the newest. Without one the frame
      // goes to control_link_.
      for (const auto& d : data_links_) {
        if (d->Open()) link = d->link;
      }
    }
    // The frame is a length byte followed by the command: a command of two bytes becomes 02 and
    // those two bytes.
    std::string frame(1, static_cast<char>(copy.command.size() & 0xFF));
    frame += copy.command;
    // The core decides what counts as a restart command; a rise of its counter across ReceiveFrame
    // is how it is noticed here.
    const int restarts_before = core_.RestartCommands();
    // The command's answers follow its answer line.
    answer_link = link;
    // Set before the frame is delivered, because the link's own thread keeps polling for output
    // and could otherwise send the command's result ahead of the answer line.
    core_.HoldAnswers(link, true);
    core_.ReceiveFrame(link, frame);
    if (core_.RestartCommands() > restarts_before) restart_cmd = true;
    if (core_.PoweredOff()) {
      // The power failed at the command: no answer, the connection just ends.
      core_.HoldAnswers(link, false);
      connection.Abort();
      return false;
    }
  }
  // The answer is picked only after the hold, so a test can still script it while the request
  // waits.
  WaitWhileHeld(copy.kind);
  const LanAnswer answer = NextAnswer(copy.kind, copy.command);
  const bool keep = SendAnswer(connection, answer);
  // Released whether or not the answer could be written, or the link would stay held. The value 0
  // marks requests that held nothing.
  if (answer_link != 0) core_.HoldAnswers(answer_link, false);
  // Only a line reading exactly "ok" has effects: a CONNECT answered "fe" opens no data
  // connection, and neither does "ok" sent as Bytes.
  const bool ok = answer.text == "ok" && (answer.kind == LanAnswer::Kind::Line ||
                                          answer.kind == LanAnswer::Kind::LineThenClose);
  if (!ok) return keep;
  switch (copy.kind) {
    case LanRequestKind::Connect:
      if (connect_back_.load() && copy.has_endpoint) ConnectBack(copy);
      return keep;
    case LanRequestKind::Disconnect:
      if (options_.drop_data_on_disconnect) DropDataTo(copy);
      return keep;
    case LanRequestKind::Block:
      if (!keep) return false;
      core_.ImageBlockStart(copy.block_address, copy.block_length);
      if (core_.PoweredOff()) {
        connection.Abort();
        return false;
      }
      return ReceiveBlock(connection, copy, buffer);
    default:
      return keep;
  }
}

// False makes the request loop end. Only Reset aborts here; the write result of LineThenClose does
// not matter because the connection ends either way.
bool LanBoard::SendAnswer(TTcpConnection& connection, const LanAnswer& answer) {
  switch (answer.kind) {
    case LanAnswer::Kind::Line:
      return connection.WriteAll(answer.text + "\r\n" + answer.extra).ok();
    case LanAnswer::Kind::LineThenClose:
      (void)connection.WriteAll(answer.text + "\r\n" + answer.extra);
      return false;
    case LanAnswer::Kind::Silence:
      return true;
    case LanAnswer::Kind::Bytes:
      return connection.WriteAll(answer.text).ok();
    case LanAnswer::Kind::Close:
      return false;
    case LanAnswer::Kind::Reset:
      connection.Abort();
      return false;
  }
  return false;
}

bool LanBoard::ReceiveBlock(TTcpConnection& connection, const LanRequest& request,
                            std::string& buffer) {
  LanBlockFault fault;
  {
    // Copied once, so a fault set while a block is arriving applies from the next block on.
    std::lock_guard lock(mutex_);
    fault = block_fault_;
  }
  const size_t need = request.block_length;
  size_t got = 0;
  while (got < need) {
    // Reads are cut at the fault marks so that a fault strikes at its exact byte. For a block of
    // 100000 with reset_after 70000, the first read takes at most 65536 and, if full, the next at
    // most 4464 rather than the remaining 34464.
    size_t limit = std::min(kReadChunk, need - got);
    for (size_t mark : {fault.reset_after, fault.stall_after}) {
      if (mark != LanBlockFault::kNever && mark > got) limit = std::min(limit, mark - got);
    }
    std::string chunk;
    // Bytes that arrived together with the request are used first; anything beyond the block stays
    // in buffer for the next request.
    if (!buffer.empty()) {
      chunk = buffer.substr(0, limit);
      buffer.erase(0, chunk.size());
    } else {
      const TIoResult r = connection.ReceiveSome(chunk, limit, 50);
      if (r.Status == TIoStatus::TimedOut) {
        if (Ending()) return false;
        continue;
      }
      if (!r.ok()) {
        // The program may cancel a transfer: not a breach, but a test may ask.
        std::lock_guard lock(mutex_);
        ++blocks_cut_;
        return false;
      }
    }
    got += chunk.size();
    // The core sees the chunk before it is recorded, so a chunk at which the power fails is
    // missing from BlockData().
    core_.ImageBlockData(chunk);
    if (core_.PoweredOff()) {
      connection.Abort();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      block_reads_.push_back(LanBlockRead{GetTickMs(), chunk.size()});
      block_data_ += chunk;
    }
    changed_.notify_all();
    // kNever is the largest size_t, so an unset mark is not reached. When both marks are equal,
    // the reset wins.
    if (got >= fault.reset_after) {
      connection.Abort();
      return false;
    }
    if (got >= fault.stall_after) {
      // Keeps the connection open without reading until the board ends, so the program sees a peer
      // that has gone quiet rather than a close.
      std::unique_lock lock(mutex_);
      while (!Ending()) changed_.wait_for(lock, Ms(50));
      return false;
    }
  }
  if (!core_.ImageBlockEnd()) {
    connection.Abort();
    return false;
  }
  // The closing answer has its own kind and so its own script, default and hold, though no request
  // of that kind is recorded.
  WaitWhileHeld(LanRequestKind::BlockEnd);
  return SendAnswer(connection, NextAnswer(LanRequestKind::BlockEnd));
}

// ---- Data connections ----

void LanBoard::ConnectBack(const LanRequest& request) {
  if (!IsLoopbackAddress(request.endpoint_ip)) {
    Violation("connect-back endpoint outside loopback: " + request.endpoint_ip);
    return;
  }
  JoinFinishedDataLinks(false);
  auto link = std::make_unique<DataLink>();
  link->link = core_.OpenLink();
  link->endpoint_ip = request.endpoint_ip;
  link->endpoint_port = request.endpoint_port;
  // The characters '0' to '3' become users 1 to 4, so '2' gives 3. With any other character the
  // link keeps user 1 and the core is not told.
  if (request.user >= '0' && request.user <= '3') {
    link->user = static_cast<uint8_t>(request.user - '0' + 1);
    core_.SetLinkUser(link->link, link->user);
  }
  // The pointer stays valid after the move because the list owns the object through unique_ptr.
  // The thread is assigned under the lock, so JoinFinishedDataLinks cannot take the entry out
  // before its thread is set.
  DataLink* raw = link.get();
  std::lock_guard lock(mutex_);
  data_links_.push_back(std::move(link));
  raw->thread = std::thread(&LanBoard::RunDataLink, this, raw);
}

void LanBoard::RunDataLink(DataLink* link) {
  TTcpClient client(link->endpoint_ip, link->endpoint_port);
  // From the board's own address: the program accepts data only from the board it asked.
  client.SetLocalAddress(options_.ip);
  client.SetConnectTimeoutMs(kConnectBackTimeoutMs);
  client.SetSendTimeoutMs(kConnectBackTimeoutMs);
  // A failed connect skips to the end: the link is marked finished without ever counting as made
  // or open.
  const TIoResult c = client.Connect();
  if (c.ok()) {
    // An ESP board greets a new connection with its version, before any command's answer.
    core_.SendVersion(link->link);
    {
      // Set only after the version is handed to the core: from here on commands and SendData can
      // choose this link, and what they queue comes behind it.
      std::lock_guard lock(mutex_);
      ++data_made_;
      link->connected.store(true);
    }
    changed_.notify_all();
    uint64_t last_report = GetTickMs();
    bool alive = true;
    while (alive && !Ending() && !link->drop.load()) {
      // While silent, nothing is taken from the core, so the output stays queued there.
      const bool silent = core_.Faults().silent;
      while (!silent) {
        std::optional<std::string> out = core_.TakeOutput(link->link, kReadChunk);
        if (!out) break;
        if (!client.WriteAll(*out).ok()) {
          alive = false;
          break;
        }
      }
      const uint64_t interval = stream_interval_ms_.load();
      if (alive && !silent && interval != 0 && TicksSince(last_report) >= interval) {
        // Restarts from now instead of adding the interval, so late reports are not made up in a
        // burst: with 100 ms, one sent at 130 is followed at 230 or later.
        last_report = GetTickMs();
        alive = client.WriteAll(MakeReport(link->user)).ok();
      }
      std::string ignored;
      // Serves as the loop's pause and as its check for a close by the program; received bytes are
      // discarded.
      const TIoResult r = client.ReceiveSome(ignored, 4096, kPollMs);
      if (r.Status == TIoStatus::Closed || r.Status == TIoStatus::Failed) alive = false;
    }
  }
  if (link->reset.load()) {
    client.Abort();
  } else {
    client.Disconnect();
  }
  core_.CloseLink(link->link);
  {
    // Changing the flag under the lock keeps WaitForNoDataConnection from testing it and then
    // missing the notify, which would cost it the full timeout.
    std::lock_guard lock(mutex_);
    link->finished.store(true);
  }
  changed_.notify_all();
}

// Only sets flags; each link's thread sees its own within a poll step and closes the connection
// itself. An endpoint matches by both address and port.
void LanBoard::DropDataTo(const LanRequest& request) {
  std::lock_guard lock(mutex_);
  for (auto& d : data_links_) {
    if (!request.has_endpoint ||
        (d->endpoint_ip == request.endpoint_ip && d->endpoint_port == request.endpoint_port)) {
      d->drop.store(true);
    }
  }
}

void LanBoard::DropDataConnections() {
  std::lock_guard lock(mutex_);
  for (auto& d : data_links_) d->drop.store(true);
}

void LanBoard::ResetDataConnections() {
  std::lock_guard lock(mutex_);
  for (auto& d : data_links_) {
    // Must precede drop: the link's thread leaves its loop on drop and then reads reset to choose
    // between an abort and a normal close.
    d->reset.store(true);
    d->drop.store(true);
  }
}

// With all set, it waits for links that are still running but does not ask them to end; Stop and
// Leave have raised their flags before calling.
void LanBoard::JoinFinishedDataLinks(bool all) {
  std::list<std::unique_ptr<DataLink>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = data_links_.begin(); it != data_links_.end();) {
      if (all || (*it)->finished.load()) {
        // The iterator is advanced before the splice, since afterwards its node belongs to the
        // other list.
        done.splice(done.end(), data_links_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined without the lock, because a link's thread needs mutex_ to mark itself finished.
  for (auto& d : done) {
    if (d->thread.joinable()) d->thread.join();
  }
}

int LanBoard::DataConnectionsMade() const {
  std::lock_guard lock(mutex_);
  return data_made_;
}

int LanBoard::DataConnectionsOpen() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& d : data_links_) n += d->Open() ? 1 : 0;
  return n;
}

bool LanBoard::WaitForDataConnection(int made, uint64_t timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, Ms(timeout_ms), [&] { return data_made_ >= made; });
}

// A link that has not connected yet does not count as open, so this can return true just before a
// requested connection is made.
bool LanBoard::WaitForNoDataConnection(uint64_t timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, Ms(timeout_ms), [&] {
    return std::none_of(data_links_.begin(), data_links_.end(),
                        [](const auto& d) { return d->Open(); });
  });
}

bool LanBoard::SendData(std::string bytes) {
  LinkId link = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : data_links_) {
      if (d->Open()) link = d->link;
    }
  }
  // Link 0 stands for no open link.
  if (link == 0) return false;
  core_.QueueOutput(link, std::move(bytes));
  return true;
}

bool LanBoard::SendDataOnOldest(std::string bytes) {
  LinkId link = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : data_links_) {
      if (d->Open()) {
        link = d->link;
        break;
      }
    }
  }
  if (link == 0) return false;
  core_.QueueOutput(link, std::move(bytes));
  return true;
}

// ---- Restarts ----

void LanBoard::RunRestarts() {
  while (!stopping_.load()) {
    {
      // The core's restart state is polled; a notify only shortens the wait.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, Ms(kPollMs));
    }
    if (stopping_.load()) break;
    // A board standing by is not active and so never leaves. To return, the core must name this
    // board's address, so after a move only the board at the new address comes up. A power cycle
    // needs no ping to have found the board down.
    if (!core_.Down()) {
      if (active_.load() && core_.RestartLeaveDue()) Leave();
    } else if (core_.RestartReturnDue() && core_.LanAddress() == options_.ip &&
               (core_.PowerCycle() || SeenDown())) {
      Return();
    }
  }
}

// leaving_ goes first: it frees requests waiting on a hold or a stalled block, which stopping the
// server would otherwise wait for. Links are joined after the server, when no connection can add
// one. The core is told last, once nothing of the board is reachable.
void LanBoard::Leave() {
  leaving_.store(true);
  changed_.notify_all();
  SetMarkers(false);  // the board answers no ping from now on
  {
    std::lock_guard lock(server_mutex_);
    if (server_) {
      server_->Stop();
      server_.reset();
    }
  }
  DropDataConnections();
  JoinFinishedDataLinks(true);
  active_.store(false);
  core_.RestartLeft();
  leaving_.store(false);
}

// Listens before the markers appear, so a ping is not answered while the port is still closed. If
// listening fails, the core stays down, which is what makes the restart thread try again.
void LanBoard::Return() {
  std::string error;
  {
    std::lock_guard lock(server_mutex_);
    if (!ListenLocked(error)) {
      Violation("restart: " + error);
      return;  // tried again on the next round
    }
  }
  SetMarkers(true);
  active_.store(true);
  core_.RestartReturned();
  changed_.notify_all();
}

void LanBoard::AddPingAlias(const std::string& ip) {
  if (!IsLoopbackAddress(ip) && !IsDocumentationAddress(ip)) {
    Violation("ping alias outside loopback and 192.0.2.0/24: " + ip);
    return;
  }
  bool up = false;
  {
    // The alias is stored before markers_up_ is read, while SetMarkers sets the flag before it
    // reads the aliases. Whichever runs first, a board coming up meanwhile gets the alias's
    // marker.
    std::lock_guard lock(mutex_);
    ping_aliases_.push_back(ip);
  }
  {
    std::lock_guard lock(server_mutex_);
    up = markers_up_;
  }
  if (up && !options_.ping_marker_dir.empty()) {
    std::ofstream(options_.ping_marker_dir + "/" + ip).flush();
  }
}

std::vector<std::string> LanBoard::DownAddresses() const {
  std::vector<std::string> out = PingAddresses();
  // A board that moved here was last seen at its old address.
  const std::string from = core_.LanLeftFrom();
  if (!from.empty() && from != options_.ip) out.push_back(from);
  return out;
}

std::vector<std::string> LanBoard::PingAddresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out{options_.ip};
  out.insert(out.end(), ping_aliases_.begin(), ping_aliases_.end());
  return out;
}

void LanBoard::SetMarkers(bool present) {
  {
    // The flag is kept even without a marker folder, and the lock is released before PingAddresses
    // takes mutex_, so the two are not nested.
    std::lock_guard lock(server_mutex_);
    markers_up_ = present;
  }
  if (options_.ping_marker_dir.empty()) return;
  for (const std::string& ip : PingAddresses()) {
    const std::string marker = options_.ping_marker_dir + "/" + ip;
    // With an error code, removing a file that does not exist does not throw.
    std::error_code ec;
    // A note of a refusal from before this change must not count afterwards.
    std::filesystem::remove(marker + ".refused", ec);
    if (present) {
      std::ofstream(marker).flush();
    } else {
      std::filesystem::remove(marker, ec);
    }
  }
}

// Without a marker folder there is no ping to wait for. Otherwise one refused address is enough,
// the one the board moved from included.
bool LanBoard::SeenDown() const {
  if (options_.ping_marker_dir.empty()) return true;
  for (const std::string& ip : DownAddresses()) {
    std::error_code ec;
    if (std::filesystem::exists(options_.ping_marker_dir + "/" + ip + ".refused", ec)) return true;
  }
  return false;
}

std::string LanBoard::MakeReport(uint8_t user) {
  uint32_t n = 0;
  {
    std::lock_guard lock(mutex_);
    // One counter serves all links and direct calls, so successive reports differ whichever
    // connection carries them.
    n = report_counter_++;
  }
  switch (core_.Identity().kind) {
    case BoardKind::Esp: {
      const double values[2] = {static_cast<double>(n), 0.5};
      EspReport r = EspMeasurementReport(0x01, values, user);
      r.flags = n;
      return EncodeEspReport(r);
    }
    case BoardKind::Coldfire: {
      CdcBlock b;
      b.size = 64;
      b.write_ptr = CdcWritePtrForUser(user);
      // Only the low seven bits of the counter go into the frame: report 130 carries 2.
      b.payload = EncodeDeviceFrame(std::string("\x01", 1) + static_cast<char>(n & 0x7F));
      b.offset = n * static_cast<uint32_t>(b.payload.size());
      b.read_ptr = b.offset;
      return EncodeCdcBlock(b);
    }
    case BoardKind::Hid:
      // This kind has no report, so the result is an empty string.
      break;
  }
  return {};
}

}  // namespace qv::sim
