// The tests' databases: SQLite files in scratch folders, and one PostgreSQL server per test
// binary.
#include "backends.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace results_test {

namespace {

// The PostgreSQL server, started once, stopped at exit.
class Server {
 public:
  // The static inside the function is built on the first call, so a binary whose tests never reach
  // PostgreSQL starts no server. Its destructor stops the server at normal exit.
  static Server& get() {
    static Server server;
    return server;
  }
  bool started() const { return started_; }
  const std::string& folder() const { return folder_; }
  const std::string& error() const { return error_; }
  bool run(const char* what) const {
    return std::system((std::string(BTHW_POSTGRES_SERVER) + " " + what + " " + folder_).c_str()) ==
           0;
  }
  std::string url(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + folder_ + "&user=bthw";
  }

 private:
  // A failed start does not throw: it is kept in error_, so each test that asks for a database can
  // report it.
  Server() {
    const std::string command = std::string(BTHW_POSTGRES_SERVER) + " start " + folder_;
    started_ = std::system(command.c_str()) == 0;
    if (!started_) error_ = "the PostgreSQL server did not start: " + command;
  }
  ~Server() {
    if (started_) {
      const std::string command = std::string(BTHW_POSTGRES_SERVER) + " stop " + folder_;
      // No test is running at exit to take a failure, so one is only printed.
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "%s failed\n", command.c_str());
    }
  }
  // A socket's folder, so under /tmp; removed after the server stops.
  const Scratch dir_{"bthw-pg", "/tmp/"};
  // Members are built in this order, before the constructor's body uses folder_, and destroyed
  // after the destructor's body has stopped the server.
  const std::string folder_ = dir_.dir().string();
  bool started_ = false;
  std::string error_;
};

}  // namespace

std::string name_of(Backend backend) { return backend == Backend::kSqlite ? "sqlite" : "postgres"; }

std::string fresh_location(Backend backend, std::string& why) {
  using bthw::results::Location;
  if (backend == Backend::kSqlite) {
    if (!bthw::results::available(Location::Kind::kSqlite)) {
      why = "built without SQLite";
      return "";
    }
    // Numbered names keep the tests' files apart: db1.sqlite, db2.sqlite and so on.
    static int count = 0;
    static const Scratch folder("results");
    return "sqlite:" + folder.path("db" + std::to_string(++count) + ".sqlite");
  }
  if (!bthw::results::available(Location::Kind::kPostgres)) {
    why = "built without libpq";
    return "";
  }
  auto& server = Server::get();
  if (!server.started()) {
    // The caller skips on "", which alone would hide a broken server; the failure recorded here
    // keeps the test red.
    ADD_FAILURE() << server.error();
    why = server.error();
    return "";
  }
  // A database of its own for each test.
  static int count = 0;
  const std::string name = "t" + std::to_string(++count);
  std::string error;
  auto db =
      bthw::results::open_database(*bthw::results::parse_location(server.url("results"), error));
  // A database name cannot be a bound parameter, so it is joined into the text; it is built from a
  // counter alone.
  db->execute("DROP DATABASE IF EXISTS " + name);
  db->execute("CREATE DATABASE " + name);
  return server.url(name);
}

std::string postgres_folder() { return Server::get().folder(); }
bool pause_postgres() { return Server::get().run("pause"); }
bool resume_postgres() { return Server::get().run("resume"); }

std::string unreachable_postgres(const std::string& password) {
  // A folder without a socket in it, so connecting fails at once.
  static const Scratch empty("results");
  return "postgresql://bthw:" + password + "@/results?host=" + empty.dir().string();
}

}  // namespace results_test
