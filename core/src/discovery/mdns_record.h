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
// Resolvers one browse keeps open for any instance name, and beside them for the instance names of
// paired devices, so that a flood of other names cannot keep a paired device from being resolved.
inline constexpr std::size_t kMaxResolversPerBrowse = 256;
inline constexpr std::size_t kMaxReservedResolvers = 64;

// The resolver slots of one browse.
struct ResolverSlots {
  enum class Kind { none, common, reserved };
  std::size_t common = 0;
  std::size_t reserved = 0;

  // The slot a new instance gets: a common one while any is free; else a reserved one, when
  // `is_reserved()` says the instance belongs to a paired device and one is free; else none.
  template <class IsReserved>
  Kind take(IsReserved&& is_reserved) {
    if (common < kMaxResolversPerBrowse) {
      ++common;
      return Kind::common;
    }
    if (reserved < kMaxReservedResolvers && is_reserved()) {
      ++reserved;
      return Kind::reserved;
    }
    return Kind::none;
  }
  void give_back(Kind kind) {
    if (kind == Kind::common && common > 0) --common;
    if (kind == Kind::reserved && reserved > 0) --reserved;
  }
};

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
// Whether an instance name is the daemon instance of the device `id`: "{short}-run", or an
// alternative the engine took after a name collision ("{short}-run #2").
bool is_run_instance_of(std::string_view instance, std::string_view id);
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

// Thread body: reads resolutions until every sender of `events` is gone, and sends each that
// makes a record on `found`, as it is: one resolution's addresses with its own port. Keeping a
// device's places across records is the consumer's work, which knows what proved the device's
// key. A closed receiver drops the record and the loop goes on.
void mdns_browse_loop(mpsc::Receiver<ResolvedInstance> events, std::optional<std::string> own_id,
                      mpsc::Sender<Found> found);

}  // namespace tovra
