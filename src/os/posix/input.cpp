#include "os/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace os {

namespace {

// Written to by the stop signals and by wakeInput, so that the reader wakes up.
int wakeFds[2] = {-1, -1};

void onStopSignal(int) { wakeInput(); }

bool nonBlockingNoInherit(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

bool openInput(std::string* err) {
  if (::pipe(wakeFds) != 0 || !nonBlockingNoInherit(wakeFds[0]) || !nonBlockingNoInherit(wakeFds[1])) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    *err = std::string("sigaction: ") + std::strerror(errno);
    return false;
  }
  // A host that has gone away shows as a failed write or a hung-up output, not as a signal.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  return true;
}

InputEvent readInput(char* buf, std::size_t cap, std::size_t* n) {
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {wakeFds[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return InputEvent::Woken;
    }
    if (fds[1].revents != 0) return InputEvent::Woken;
    if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) return InputEvent::OutputGone;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(STDIN_FILENO, buf, cap);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return InputEvent::End;
    *n = static_cast<std::size_t>(got);
    return InputEvent::Data;
  }
}

void wakeInput() {
  char c = 'x';
  ssize_t n = ::write(wakeFds[1], &c, 1);
  static_cast<void>(n);  // a full pipe has woken the reader already
}

}  // namespace os
