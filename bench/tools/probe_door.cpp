#include "probe_door.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "door/door_driver.h"

namespace probe {

const char* roadName(Road road) {
  switch (road) {
    case Road::CallerPty: return "caller_pty";
    case Road::CallerPipes: return "caller_pipes";
    case Road::Local: return "local";
    case Road::Device: return "device";
    case Road::DevicePipes: return "device_pipes";
  }
  return "?";
}

std::string_view promptText() { return lorvane::MENU_PROMPT; }

namespace {

bool localOnly(Road road) { return road == Road::Local; }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

DoorRun::DoorRun(const std::string& binary, Road road, const NodeDir* node,
                 const std::vector<std::string>& wrapper)
    : road_(road) {
  if (node == nullptr) {
    ownNode_ = std::make_unique<NodeDir>(localOnly(road) ? "COM0:" : "COM1:");
    node = ownNode_.get();
  }
  node_ = node;
  err_ = Pipe::open();

  Launch launch;
  launch.binary = binary;
  launch.wrapper = wrapper;
  launch.directory = node->path();
  launch.fd2 = err_.write;
  switch (road) {
    case Road::CallerPty:
      callerPty_ = Pty::open();
      launch.fd0 = launch.fd1 = launch.controllingTerminal = callerPty_.slave;
      caller.fd = callerIn_ = callerPty_.master;
      break;
    case Road::CallerPipes:
      in_ = Pipe::open();
      out_ = Pipe::open();
      launch.fd0 = in_.read;
      launch.fd1 = out_.write;
      caller.fd = out_.read;
      callerIn_ = in_.write;
      break;
    case Road::Local:
      localPty_ = Pty::open();
      launch.fd0 = launch.fd1 = launch.controllingTerminal = localPty_.slave;
      local.fd = localPty_.master;
      callerIn_ = localIn_ = localPty_.master;
      break;
    case Road::Device:
    case Road::DevicePipes:
      callerPty_ = Pty::open();
      caller.fd = callerIn_ = callerPty_.master;
      launch.env["LORVANE_COM1"] = callerPty_.slaveName;
      if (road == Road::Device) {
        localPty_ = Pty::open();
        launch.fd0 = launch.fd1 = launch.controllingTerminal = localPty_.slave;
        local.fd = localIn_ = localPty_.master;
      } else {
        in_ = Pipe::open();
        out_ = Pipe::open();
        launch.fd0 = in_.read;
        launch.fd1 = out_.write;
        local.fd = out_.read;
        localIn_ = in_.write;
      }
      break;
  }
  Started s = start(launch);
  pid_ = s.pid;
  execNs_ = s.execNs;
  // Only the child holds its descriptors now, so its exit shows as the end
  // of each stream (EOF on a pipe, EIO on a pty master).
  err_.closeWrite();
  in_.closeRead();
  out_.closeWrite();
  // A caller's device stays there while the door runs (a pty master whose
  // slave is closed reads as hung up): the probe keeps its slave open.
  if (road != Road::Device && road != Road::DevicePipes) {
    ::close(callerPty_.slave);
    callerPty_.slave = -1;
  }
  ::close(localPty_.slave);
  localPty_.slave = -1;
  errors.fd = err_.read;
  for (int fd : {caller.fd, local.fd, errors.fd}) {
    if (fd >= 0) setNonBlocking(fd);
  }
}

DoorRun::~DoorRun() {
  if (running()) killAndReap(pid_);
}

bool DoorRun::promptShown() const {
  const std::string_view prompt = promptText();
  if (!localOnly(road_)) {
    const std::string& s = caller.seen;
    return s.size() >= prompt.size() && s.compare(s.size() - prompt.size(), prompt.size(),
                                                  prompt.data(), prompt.size()) == 0;
  }
  // The sysop's terminal gets the prompt drawn among the screen's own
  // sequences (and perhaps without its trailing blank).
  const std::string_view visible = prompt.substr(0, prompt.find_last_not_of(' ') + 1);
  return local.seen.find(visible) != std::string::npos &&
         nowNs() - local.lastByteNs > 100000000;
}

bool DoorRun::waitPrompt(std::chrono::milliseconds timeout) {
  pumpUntil(streams(), [this] { return promptShown() || outputEnded(); }, timeout);
  return promptShown();
}

bool DoorRun::outputEnded() const {
  const Stream& out = (road_ == Road::CallerPty || road_ == Road::CallerPipes) ? caller : local;
  return out.ended || errors.ended;
}

std::optional<Ended> DoorRun::finish(std::chrono::milliseconds timeout) {
  auto e = reap(pid_, streams(), timeout);
  if (e) {
    reaped_ = true;
    // What is still buffered in the streams.
    pumpQuiet(streams(), 20ms, 500ms);
  }
  return e;
}

void DoorRun::hangUp() {
  if (callerPty_.master < 0) return;
  ::close(callerPty_.master);
  callerPty_.master = -1;
  caller.fd = -1;
  callerIn_ = -1;
}

std::size_t sendWhilePumping(int fd, std::string_view bytes, const std::vector<Stream*>& streams,
                             const std::function<bool()>& stop) {
  std::size_t sent = 0;
  while (sent < bytes.size() && !stop()) {
    ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;  // the far end is gone
    } else {
      // Full: sleep until there is room or something comes back.
      std::vector<pollfd> fds{{fd, POLLOUT, 0}};
      for (Stream* st : streams) {
        if (st->fd >= 0 && !st->ended) fds.push_back({st->fd, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 50);
    }
    pump(streams, 0);
  }
  return sent;
}

}  // namespace probe
