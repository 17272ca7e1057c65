// The far side of the host transport in tests: a controller's end of a socket or a
// pseudo-terminal, the environment the transport reads, and its stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scratch.h"

namespace peer {

using Bytes = std::vector<std::uint8_t>;

// Sets or clears an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Everything written to stderr (descriptor 2) during the scope, read by text().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Ends the capture and returns what was written.
  std::string text();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
  bool done_ = false;
};

// A private directory under /tmp (short enough for the sockets in it), removed with what is in it.
class TempDir : public test_files::Scratch {
 public:
  TempDir() : Scratch("bthw-test", "/tmp/") {}
};

// A listening socket that plays the controller: unix at a path, or tcp on 127.0.0.1.
class Server {
 public:
  static Server unix_at(const std::string& path);
  static Server tcp_loopback();
  ~Server();
  Server(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The BTHW_TRANSPORT value that reaches this server.
  const std::string& transport() const { return transport_; }
  // The next connection's descriptor, or -1 when none comes within 5 s.
  int accept_one();

 private:
  Server(int fd, std::string transport) : fd_(fd), transport_(std::move(transport)) {}
  int fd_;
  std::string transport_;
};

// A pseudo-terminal pair: the transport opens the terminal at device(), the test is the
// controller at master().
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  int terminal() const { return terminal_; }
  const std::string& device() const { return device_; }
  void close_master();

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::string device_;
};

// The output of a shell command, or nothing when it fails.
std::optional<std::string> run(const std::string& command);

void write_all(int fd, const Bytes& bytes);
// Exactly count bytes, or fewer when the peer closes or nothing comes for 5 s.
Bytes read_exactly(int fd, std::size_t count);

// This thread's kernel id, for wait_until_blocked.
pid_t thread_id();
// Waits until the thread sleeps in the kernel (as in a poll or a condition wait); false when
// it does not within 5 s.
bool wait_until_blocked(pid_t tid);

}  // namespace peer
