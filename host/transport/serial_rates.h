// The serial rates a serial: transport accepts, lowest first, with their termios speeds.
#pragma once

#include <termios.h>

#include <cstdint>

namespace bthw::transport {

struct SerialRate {
  std::uint32_t baud;
  speed_t speed;
};

inline constexpr SerialRate kSerialRates[] = {
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The entry of baud, or nullptr for a rate not accepted.
constexpr const SerialRate* find_serial_rate(std::uint32_t baud) {
  for (const SerialRate& rate : kSerialRates) {
    if (rate.baud == baud) return &rate;
  }
  return nullptr;
}

}  // namespace bthw::transport
