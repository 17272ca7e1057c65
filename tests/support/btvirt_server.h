// BlueZ's virtual controller (`btvirt -s`) as a peer of the integration tests: every connection
// to its socket is a fresh BR/EDR controller speaking H4.
#pragma once

#include <string>

namespace btvirt {

// The server's socket: BTHW_BTVIRT_SOCKET when set, else /tmp/bt-server-bredr.
std::string socket_path();

// A connection to the server at path, that is a controller of its own; -1 when nothing accepts.
int connect_to(const std::string& path);

// Whether a server accepts connections at path. btvirt leaves its socket files behind when it
// ends, so the file alone says nothing: only a connection that succeeds counts.
bool serving(const std::string& path);

// Why a suite skips its btvirt tests, naming the socket and how to serve it.
std::string not_serving_reason(const std::string& path);

}  // namespace btvirt
