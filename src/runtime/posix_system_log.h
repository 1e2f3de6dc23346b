// The system log on Linux, sent to by a socket of the door's own that never
// blocks: a log daemon that stops reading, or one whose listening queue is
// full, can hold the door a fraction of a second at most.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "runtime/text.h"

namespace lorvane {

/// Where a local log daemon takes lines.
inline constexpr const char* SYSTEM_LOG_SOCKET = "/dev/log";
/// The longest a line waits for the log to take it before it is dropped.
inline constexpr int SYSTEM_LOG_WAIT_MS = 250;

/// `line` in the form a local log socket takes (RFC 3164 without the host
/// name, as local senders give it): "<11>" (facility user, priority error),
/// the local time at `when` as "Mmm dd hh:mm:ss" (day padded with a blank),
/// a blank, "lorvane[pid]: " and the line, any CR or LF in it made a blank.
Text systemLogLine(std::string_view line, long pid, std::time_t when);

/// Sends systemLogLine(`line`) to the log socket at `socketPath`: as one
/// datagram, or, where that socket is a stream one, over a connection ended
/// by a NUL. Both sockets never block; the connect of a stream socket does
/// not wait (a full listening queue refuses it), and a log whose queue is
/// full is waited for SYSTEM_LOG_WAIT_MS at most, a signal ending the wait.
/// True when the whole line went; false when it was dropped (no log there,
/// nobody listening, no room).
bool sendToSystemLog(std::string_view line, const char* socketPath = SYSTEM_LOG_SOCKET);

}  // namespace lorvane
