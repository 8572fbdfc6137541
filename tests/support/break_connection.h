// Breaks the PostgreSQL connection of one statement at the moment a fault
// test needs: just before it goes out, or once it went out and before its
// answer is read (dbx::SetSendHookForTesting).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "dbx/db.h"

namespace kovrin::testing {

// The first statement whose text starts with `prefix`, at `point`, once:
// the connection's socket is swapped for a socket whose peer is gone, which
// closes the real one. What went out before stays sent (the server runs
// it); the client reads an end of stream instead of any answer, whatever the
// server sends and however fast, and cannot send anything more.
class BreakOnce {
 public:
  BreakOnce(std::string prefix, dbx::SendPoint point) : prefix_(std::move(prefix)), point_(point) {
    dbx::SetSendHookForTesting([this](dbx::SendPoint p, int socket, std::string_view sql) {
      if (p != point_ || !sql.starts_with(prefix_) || fired_.exchange(true)) return;
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      ::close(pair[1]);
      (void)::dup3(pair[0], socket, O_CLOEXEC);
      ::close(pair[0]);
    });
  }
  ~BreakOnce() { dbx::SetSendHookForTesting(nullptr); }
  BreakOnce(const BreakOnce&) = delete;
  BreakOnce& operator=(const BreakOnce&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  std::string prefix_;
  dbx::SendPoint point_;
  std::atomic<bool> fired_{false};
};

}  // namespace kovrin::testing
