// The operating system's random source, read for seed hedging: getrandom when the dynamic
// loader finds it, otherwise the urandom device once the random device reports that the kernel's
// pool is ready.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zintra {

// Fills `out` completely, retrying interrupted reads and continuing short ones. Returns nothing
// on success, else a description of the failure (the text after "OS RNG unavailable: ").
std::optional<std::string> os_random_bytes(std::span<uint8_t> out);

// The device path on its own, as used when getrandom is not available.
std::optional<std::string> read_random_device(std::span<uint8_t> out);

// Test seam: while set, os_random_bytes calls this instead of the operating system.
using OsRandomSource = std::optional<std::string> (*)(std::span<uint8_t> out);
void set_os_random_for_testing(OsRandomSource source);

}  // namespace zintra
