// An RF tester scripted for the tests, on loopback only: an SCPI instrument on 127.0.0.1 that
// answers queries from a table and reports errors for the lines it is told to refuse, or says
// nothing at all; and a plug program that answers JSON lines as its argument says.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scratch.h"

namespace tool_test {

// An SCPI instrument on loopback: it answers queries from its table, keeps every line it got,
// and reports an error for the lines it is told to refuse.

class Instrument {
 public:
  enum class Mode { kAnswers, kSilent };
  explicit Instrument(Mode mode = Mode::kAnswers) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~Instrument() {
    done_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& talker : talkers_) talker.join();
    close(listener_);
  }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& query, const std::string& reply) {
    std::lock_guard lock(mutex_);
    answers_[query] = reply;
  }
  // This query goes unanswered.
  void mute(const std::string& query) {
    std::lock_guard lock(mutex_);
    muted_ = query;
  }
  void refuse(const std::string& line) {
    std::lock_guard lock(mutex_);
    refused_ = line;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line in the order it came, with the connection it came on (1, 2, ...).
  std::vector<std::pair<int, std::string>> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!done_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Several tools may share it, each on a connection of its own.
      const int connection = ++connections_;
      talkers_.emplace_back([this, fd, connection] {
        talk(fd, connection);
        close(fd);
      });
    }
  }
  void talk(int fd, int connection) {
    std::string pending, error = "0,\"No error\"";
    while (!done_) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::string reply;
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
          heard_.emplace_back(connection, line);
          if (mode_ == Mode::kSilent || line == muted_) continue;
          if (line == "SYST:ERR?") {
            reply = error;
            error = "0,\"No error\"";
          } else if (line == refused_) {
            error = "-222,\"Data out of range\"";
            continue;
          } else if (auto found = answers_.find(line); found != answers_.end()) {
            reply = found->second;
          } else if (line.back() == '?') {
            reply = "0";
          } else {
            continue;
          }
        }
        reply += "\n";
        if (write(fd, reply.data(), reply.size()) < 0) return;
      }
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::string refused_;
  std::string muted_;
  std::vector<std::string> lines_;
  std::vector<std::pair<int, std::string>> heard_;
  std::thread thread_;
  std::vector<std::thread> talkers_;
};

// A plug program in a folder of its own, which the test's other files may share.
class Plug {
 public:
  Plug() : path_(folder_.path("plug.py")) {
    std::ofstream(path_) << R"(#!/usr/bin/env python3
import json, sys, time
mode = sys.argv[1]
log = open(sys.argv[2], "a")
for line in sys.stdin:
    request = json.loads(line)
    log.write(line)
    log.flush()
    kind = request["request"]
    if kind == "stop":
        break
    if mode == "silent":
        continue
    if mode == "dies":
        sys.exit(3)
    if kind == "identify":
        answer = {"identity": "plug 1.0"}
    elif mode == "error":
        answer = {"error": "instrument not ready"}
    elif kind == "measure_tx":
        answer = {"measurements": {"tx_power_dbm": 3.1, "frequency_offset_khz": request["channel"]}}
    else:
        answer = {"sent": request["packets"] - 1}
    print(json.dumps(answer), flush=True)
)";
    chmod(path_.c_str(), 0755);
  }
  std::vector<std::string> program(const std::string& mode) const {
    return {path_, mode, folder_.path("requests")};
  }
  // A file beside the program, for a test's plan, profile or record.
  std::string write(const std::string& name, const std::string& text) const {
    return folder_.write(name, text);
  }
  std::string path(const std::string& name) const { return folder_.path(name); }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "requests");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test_files::Scratch folder_{"bt-hw-plug"};
  std::string path_;
};

}  // namespace tool_test
