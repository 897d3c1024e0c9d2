// What this device announces by mDNS and how a resolved instance of another device becomes a
// `Found`: names, TXT properties, the reading rules and the browse loop. No engine calls here; the
// functions are pure and the loop touches only its two channels, so any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/found.h"
#include "kit/mpsc.h"

namespace tovra {

// The DNS-SD service type, in the engine's form; its full name is "_tovra._tcp.local.".
inline constexpr std::string_view kServiceType = "_tovra._tcp";
// The operating system this build announces.
inline constexpr std::string_view kLocalOs = "linux";
// A TXT string carries at most 255 bytes on the wire (RFC 6763, section 6.1).
inline constexpr std::size_t kMaxTxtEntry = 255;
// How many addresses a device's record keeps across announcements.
inline constexpr std::size_t kMaxKeptAddrs = 16;
// How many devices the browse loop remembers for keeping their addresses.
inline constexpr std::size_t kMaxRememberedDevices = 1024;

enum class AnnounceMode { run, pair };

// What one announcement says about this device.
struct Announcement {
  std::string id;
  std::string name;
  std::uint16_t port = 0;
  AnnounceMode mode = AnnounceMode::run;
  std::string os = std::string(kLocalOs);
};

// One resolution of another device's instance, as the engine reports it.
struct ResolvedInstance {
  std::string instance;
  std::string host;
  // Raw TXT strings ("key=value" or "key"), in the order they came on the wire.
  std::vector<std::string> txt;
  std::vector<Ipv4> addrs;
  std::uint16_t port = 0;
};

// The first 8 characters of the id, or the whole id when shorter.
std::string short_id(std::string_view id);
// "{short}-run" or "{short}-pair".
std::string instance_name(std::string_view id, AnnounceMode mode);
// "tovra-{short}": the host's label; the host name is this followed by ".local".
std::string host_label(std::string_view id);

// The TXT strings of an announcement, in their order: id, name, pair, os. A name too long for one
// TXT string is cut at a character boundary, so that it stays valid UTF-8.
std::vector<std::string> announcement_txt(const Announcement& announcement);

// The value of TXT property `key`: none when missing, an empty inner optional when present without
// "=", else its bytes. Keys match without regard to ASCII case and only the first occurrence
// counts (RFC 6763, section 6.4).
std::optional<std::optional<std::string>> txt_property(std::span<const std::string> txt,
                                                       std::string_view key);

bool is_utf8(std::string_view bytes);

// The record for one resolution, or none when it must be dropped: no "id" property, the own id,
// or no IPv4 address.
std::optional<Found> found_from_resolved(const ResolvedInstance& resolved,
                                         const std::optional<std::string>& own_id);

// Anyone on the network can announce a known device's id with an address of its own, so a newer
// record must not make the real device unreachable: the result is `newer` with the addresses of
// `earlier` that it lacks appended (newest first), at most kMaxKeptAddrs of them. Dialling
// checks the device's key on every address, so a stale or forged one costs only a try.
Found merge_found(const Found& earlier, Found newer);

// Thread body: reads resolutions until every sender of `events` is gone, and sends each that
// makes a record (merged with the earlier record of the same id) on `found`. A closed receiver
// drops the record and the loop goes on.
void mdns_browse_loop(mpsc::Receiver<ResolvedInstance> events, std::optional<std::string> own_id,
                      mpsc::Sender<Found> found);

}  // namespace tovra
