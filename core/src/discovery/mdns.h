// mDNS announcement and discovery on Avahi's embedded engine, run inside this process: no system
// daemon, no D-Bus. An MdnsDaemon owns one engine and the poll thread that runs it; its methods
// may be called from any thread, and its browse loops run on threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/found.h"
#include "discovery/mdns_record.h"
#include "kit/error.h"
#include "kit/mpsc.h"

namespace tovra {

// One IPv4 address of this machine and the interface that carries it.
struct LocalIpv4 {
  std::string interface;
  unsigned index = 0;
  Ipv4 addr{};
};

// The IPv4 addresses of the interfaces that are up and can multicast, loopback left out.
[[nodiscard]] Result<std::vector<LocalIpv4>> local_ipv4_addresses();

struct MdnsOptions {
  // How often the announcement compares the machine's addresses with the ones it published, and
  // publishes again when they changed (a network that comes up after the program, a new lease).
  std::chrono::milliseconds address_check{5000};
};

class MdnsDaemon {
 public:
  // Starts an engine on the mDNS port 5353 beside any other responder of the machine, IPv4 only,
  // publishing nothing of its own until asked; `host_label` is its host's name without ".local".
  [[nodiscard]] static Result<std::shared_ptr<MdnsDaemon>> create(std::string host_label,
                                                                  MdnsOptions options = {});
  ~MdnsDaemon();
  MdnsDaemon(const MdnsDaemon&) = delete;
  MdnsDaemon& operator=(const MdnsDaemon&) = delete;

  // Registers this device's service instance, with an address record of the host name for each
  // address of local_ipv4_addresses(). It is published once the engine runs, and again under the
  // engine's alternative names after a name collision. One announcement per daemon.
  [[nodiscard]] Status announce(const Announcement& announcement);

  // The registered instance's name as now published (it changes after a collision); empty when
  // nothing is announced.
  std::string instance() const;

  // Browses "_tovra._tcp.local." and starts mdns_browse_loop on a thread of its own; the returned
  // receiver yields the records and disconnects when the daemon stops.
  [[nodiscard]] Result<mpsc::Receiver<Found>> browse(std::optional<std::string> own_id);

  // Beside the resolvers every browse keeps for any instance, it keeps some for the instances that
  // `reserved` names (the paired devices'), so that a flood of other instance names cannot starve
  // them. `reserved` runs on the engine's thread, only when the common slots are full.
  void keep_resolver_slots(std::function<bool(std::string_view instance)> reserved);

  // Withdraws the announcement (peers are told it is gone), ends every browse, stops the engine
  // and joins its threads. Idempotent; the destructor calls it.
  void stop();

  struct Engine;

 private:
  explicit MdnsDaemon(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

// What mdns_advertise hands over: the daemon that carries the announcement, the announced
// instance's name and the records of the browse started with it. Dropping it withdraws the
// announcement.
struct BrowseHandle {
  std::shared_ptr<MdnsDaemon> daemon;
  std::string instance;
  mpsc::Receiver<Found> found;
};

// Announces this device (id, name, listener port, run or pairing mode; os "linux") on a daemon of
// its own and browses with the own id left out.
[[nodiscard]] Result<BrowseHandle> mdns_advertise(std::string_view id, std::string_view name,
                                                  std::uint16_t port, AnnounceMode mode,
                                                  MdnsOptions options = {});

// Starts a browse on `daemon`; records carrying `own_id` are left out.
[[nodiscard]] Result<mpsc::Receiver<Found>> mdns_browse(MdnsDaemon& daemon,
                                                        std::optional<std::string> own_id);

// Browses on a daemon of its own without announcing anything.
[[nodiscard]] Result<BrowseHandle> start_discovery();

}  // namespace tovra
