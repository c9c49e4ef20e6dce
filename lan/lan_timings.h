// Every time-out and delay of the LAN device in one place, with the values the board's
// protocol expects as defaults. Tests shrink them; the program never changes them.
#pragma once

#include <cstdint>

namespace qv {

struct TQV_LanTimings {
  // ---- Requests on the command port ----
  // TCP connect of a request (the system's own default would be minutes).
  uint64_t ConnectTimeoutMs = 5000;
  // A write the board does not take within this time fails (a block chunk included).
  uint64_t SendTimeoutMs = 10000;
  // The one answer line of every request but CONNECT.
  uint64_t AnswerTimeoutMs = 10000;
  // CONNECT takes whatever arrives within this window as its answer.
  uint64_t ConnectAnswerWindowMs = 500;

  // ---- Opening and closing ----
  uint32_t PingTimeoutMs = 1500;
  // Pause before the second to fourth CONNECT attempt.
  uint32_t ConnectRetryDelayMs = 100;
  // After an accepted CONNECT the board must connect back within this time, tested every
  // poll step.
  uint32_t DataConnectionWaitMs = 5000;
  uint32_t DataConnectionPollMs = 100;
  // Pause before the DISCONN that follows a failed CONNECT attempt.
  uint32_t DisconnectBeforeRetryMs = 50;
  // Steps (at most 20) in which a close waits for the data connection to end, and the stop of
  // the server for its connections.
  uint32_t CloseWaitStepMs = 10;
  // Pause after a client that would not disconnect was freed.
  uint32_t FreeClientPauseMs = 10;

  // ---- Data server ----
  uint64_t ServerReadTimeoutMs = 1000;
  // An NVS read's answer comes within this time of its request or not at all (the engine
  // waits as long for an item, its NVSAnswerWaitMs: keep the two alike): the second answer of
  // a read asked twice is expected no longer.
  uint64_t NvsAnswerWaitMs = 5000;

  // ---- Pacing of commands and block chunks ----
  int32_t FramDelayMs = 20;
  int32_t NvsDelayMs = 30;
  int32_t RepeatDelayMs = 30;
  int32_t BlockChunkDelayMs = 20;

  // ---- Silence, daily reconnect and recovery ----
  // No data for longer than this counts as an interrupted stream.
  uint64_t ReceiveSilenceMs = 10000;
  // A Coldfire board open longer than this is closed and opened again.
  uint64_t ReconnectAfterMs = 86400000;
  // Wait between the close and the reopen after a reset command.
  uint32_t ResetReopenDelayEspMs = 3000;
  uint32_t ResetReopenDelayOtherMs = 1000;
};

}  // namespace qv
