// Pipeline: the engine runs on Avahi's threaded poll (one thread, which holds the poll lock while
// it runs callbacks; other threads take the lock to call the engine). Service browser and resolver
// callbacks turn each resolution into a ResolvedInstance and send it on the browse's event
// channel; mdns_browse_loop, one thread per browse, turns events into Found records. stop() drops
// the event senders under the lock, which ends the loops, then stops and frees the engine.
#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/core.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

namespace tovra {

namespace {

Error avahi_error(std::string_view call, int code) {
  return Error(fmt::format("{}: {}", call, avahi_strerror(code)));
}

void engine_log(AvahiLogLevel level, const char* text) {
  // The engine is chatty on standard error; its warnings and errors show only when debugging.
  if (level <= AVAHI_LOG_WARN && std::getenv("TOVRA_DEBUG") != nullptr) {
    fmt::print(stderr, "[debug] mdns: {}\n", text);
  }
}

// A TXT string list built in the given order.
struct TxtList {
  AvahiStringList* list = nullptr;
  explicit TxtList(const std::vector<std::string>& entries) {
    // The engine keeps a list last string first (each add puts its string in front) and writes
    // it to the wire back to front, so adding in order puts the strings on the wire in order.
    for (const std::string& entry : entries) {
      list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(entry.data()),
                                             entry.size());
    }
  }
  ~TxtList() { avahi_string_list_free(list); }
  TxtList(const TxtList&) = delete;
  TxtList& operator=(const TxtList&) = delete;
};

std::vector<std::string> txt_strings(AvahiStringList* list) {
  std::vector<std::string> out;
  for (AvahiStringList* entry = list; entry; entry = avahi_string_list_get_next(entry)) {
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                     avahi_string_list_get_size(entry));
  }
  // The engine keeps a received TXT record's strings last first, too.
  std::ranges::reverse(out);
  return out;
}

}  // namespace

Result<std::vector<LocalIpv4>> local_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(system_error("getifaddrs", errno));
  std::vector<LocalIpv4> out;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    LocalIpv4 local;
    local.interface = entry->ifa_name;
    // An address with a label ("eth0:1") belongs to the interface before the colon.
    std::string device = local.interface.substr(0, local.interface.find(':'));
    local.index = if_nametoindex(device.c_str());
    if (local.index == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    std::memcpy(local.addr.data(), &in->sin_addr.s_addr, 4);
    out.push_back(std::move(local));
  }
  freeifaddrs(list);
  return out;
}

struct MdnsDaemon::Engine {
  struct Browse {
    Engine* engine = nullptr;
    AvahiSServiceBrowser* browser = nullptr;
    // Keyed by interface, protocol, instance, type and domain, as the browser reports them.
    // A flood of instance names must not grow the engine's work without bound (ResolverSlots).
    std::map<std::tuple<int, int, std::string, std::string, std::string>,
             std::pair<AvahiSServiceResolver*, ResolverSlots::Kind>>
        resolvers;
    ResolverSlots slots;
    std::optional<mpsc::Sender<ResolvedInstance>> events;
  };

  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  bool poll_running = false;
  MdnsOptions options;

  // Guarded by the poll lock once the poll runs.
  bool stopped = false;
  std::optional<Announcement> announcement;
  std::string instance;
  std::string host;
  AvahiSEntryGroup* group = nullptr;
  // The addresses in the committed group, as (interface index, address).
  std::vector<std::pair<unsigned, Ipv4>> published;
  AvahiTimeout* address_check = nullptr;
  std::vector<std::unique_ptr<Browse>> browses;
  // Whether an instance name belongs to a paired device (keep_resolver_slots).
  std::function<bool(std::string_view)> reserved_instance;

  // Serialises the public calls, so that stop() cannot run between another call's check of
  // poll_running and its use of the engine.
  std::mutex api_mutex;
  std::vector<std::thread> loops;

  // The poll lock, needed once the poll thread runs. api_mutex held.
  void lock() {
    if (poll_running) avahi_threaded_poll_lock(poll);
  }
  void unlock() {
    if (poll_running) avahi_threaded_poll_unlock(poll);
  }

  // Adds the announcement's records to the entry group and commits it. Poll lock held.
  Status publish(AvahiServer* s) {
    if (stopped || !announcement) return {};
    if (avahi_server_get_state(s) != AVAHI_SERVER_RUNNING) return {};
    if (!group) {
      group = avahi_s_entry_group_new(s, &Engine::on_group, this);
      if (!group)
        return std::unexpected(avahi_error("avahi_s_entry_group_new", avahi_server_errno(s)));
    }
    if (!avahi_s_entry_group_is_empty(group)) return {};

    auto addresses = local_ipv4_addresses();
    if (!addresses) return std::unexpected(addresses.error());
    published = address_set(*addresses);
    std::string host_fqdn = host + ".local";
    for (const LocalIpv4& local : *addresses) {
      AvahiAddress addr{};
      addr.proto = AVAHI_PROTO_INET;
      std::memcpy(&addr.data.ipv4.address, local.addr.data(), 4);
      // The machine's own responder owns the reverse records of its addresses; publishing ours
      // as well would collide with them forever.
      int code = avahi_server_add_address(s, group, static_cast<AvahiIfIndex>(local.index),
                                          AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                          host_fqdn.c_str(), &addr);
      if (code < 0) {
        avahi_s_entry_group_reset(group);
        return std::unexpected(avahi_error("avahi_server_add_address", code));
      }
    }
    TxtList txt(announcement_txt(*announcement));
    int code = avahi_server_add_service_strlst(s, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                               static_cast<AvahiPublishFlags>(0), instance.c_str(),
                                               std::string(kServiceType).c_str(), nullptr,
                                               host_fqdn.c_str(), announcement->port, txt.list);
    if (code < 0) {
      avahi_s_entry_group_reset(group);
      return std::unexpected(avahi_error("avahi_server_add_service", code));
    }
    code = avahi_s_entry_group_commit(group);
    if (code < 0) return std::unexpected(avahi_error("avahi_s_entry_group_commit", code));
    return {};
  }

  static std::vector<std::pair<unsigned, Ipv4>> address_set(const std::vector<LocalIpv4>& list) {
    std::vector<std::pair<unsigned, Ipv4>> set;
    for (const LocalIpv4& local : list) set.emplace_back(local.index, local.addr);
    std::ranges::sort(set);
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
  }

  void arm_address_check() {
    timeval when;
    avahi_elapse_time(&when, static_cast<unsigned>(options.address_check.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    if (address_check) {
      api->timeout_update(address_check, &when);
    } else {
      address_check = api->timeout_new(api, &when, &Engine::on_address_check, this);
    }
  }

  // Publishes again when the machine's addresses are not the ones in the group. Poll thread.
  static void on_address_check(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    if (self->stopped) return;
    auto addresses = local_ipv4_addresses();
    // An empty group is one whose last publishing failed: try again too.
    bool publish_again =
        addresses && self->announcement && self->group &&
        (avahi_s_entry_group_is_empty(self->group) || address_set(*addresses) != self->published);
    if (publish_again) {
      avahi_s_entry_group_reset(self->group);
      (void)self->publish(self->server);
    }
    self->arm_address_check();
  }

  static void on_server(AvahiServer* s, AvahiServerState state, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        (void)self->publish(s);
        break;
      case AVAHI_SERVER_COLLISION: {
        char* name = avahi_alternative_host_name(avahi_server_get_host_name(s));
        (void)avahi_server_set_host_name(s, name);
        avahi_free(name);
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        if (self->group) avahi_s_entry_group_reset(self->group);
        break;
      default:
        break;
    }
  }

  static void on_group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                       void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION || g != self->group) return;
    // Another device holds one of our names (the instance or the host): take the engine's
    // alternatives for both and publish again.
    char* instance = avahi_alternative_service_name(self->instance.c_str());
    self->instance = instance;
    avahi_free(instance);
    char* host = avahi_alternative_host_name(self->host.c_str());
    self->host = host;
    avahi_free(host);
    avahi_s_entry_group_reset(g);
    (void)self->publish(s);
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    Engine* self = browse->engine;
    if (self->stopped) return;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        auto key = std::make_tuple(static_cast<int>(interface), static_cast<int>(protocol),
                                   std::string(name), std::string(type), std::string(domain));
        if (browse->resolvers.contains(key)) return;
        const ResolverSlots::Kind slot = browse->slots.take([&] {
          return self->reserved_instance && self->reserved_instance(std::string_view(name));
        });
        if (slot == ResolverSlots::Kind::none) return;
        // Kept open: it reports the instance again whenever its records change.
        AvahiSServiceResolver* resolver = avahi_s_service_resolver_new(
            self->server, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
            static_cast<AvahiLookupFlags>(0), &Engine::on_resolve, browse);
        if (resolver) {
          browse->resolvers.emplace(std::move(key), std::pair{resolver, slot});
        } else {
          browse->slots.give_back(slot);
        }
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto found = browse->resolvers.find(
            std::make_tuple(static_cast<int>(interface), static_cast<int>(protocol),
                            std::string(name), std::string(type), std::string(domain)));
        if (found != browse->resolvers.end()) {
          avahi_s_service_resolver_free(found->second.first);
          browse->slots.give_back(found->second.second);
          browse->resolvers.erase(found);
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        // The browse cannot go on: its event stream ends, and with it the loop.
        browse->events.reset();
        break;
      default:
        break;
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char* host_name, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND || !browse->events || browse->engine->stopped) return;
    ResolvedInstance resolved;
    resolved.instance = name ? name : "";
    resolved.host = host_name ? host_name : "";
    resolved.txt = txt_strings(txt);
    if (address && address->proto == AVAHI_PROTO_INET) {
      Ipv4 addr;
      std::memcpy(addr.data(), &address->data.ipv4.address, 4);
      resolved.addrs.push_back(addr);
    }
    resolved.port = port;
    (void)browse->events->send(std::move(resolved));
  }

  void free_browses() {
    for (auto& browse : browses) {
      for (auto& [key, resolver] : browse->resolvers) {
        avahi_s_service_resolver_free(resolver.first);
      }
      browse->resolvers.clear();
      browse->slots = {};
      if (browse->browser) avahi_s_service_browser_free(browse->browser);
      browse->browser = nullptr;
      browse->events.reset();
    }
  }

  ~Engine() {
    if (poll_running) avahi_threaded_poll_stop(poll);
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
  }
};

MdnsDaemon::MdnsDaemon(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

MdnsDaemon::~MdnsDaemon() { stop(); }

Result<std::shared_ptr<MdnsDaemon>> MdnsDaemon::create(std::string host_label,
                                                       MdnsOptions options) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { avahi_set_log_function(&engine_log); });

  if (!avahi_is_valid_host_name(host_label.c_str()))
    return fail(fmt::format("nome de máquina inválido para mDNS: {}", host_label));

  if (options.address_check < std::chrono::milliseconds(1) ||
      options.address_check > std::chrono::hours(24))
    return fail("intervalo de verificação de endereços fora do limite");
  auto engine = std::make_unique<Engine>();
  engine->host = host_label;
  engine->options = options;
  engine->poll = avahi_threaded_poll_new();
  if (!engine->poll) return fail("avahi_threaded_poll_new: sem memória");

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.host_name = avahi_strdup(host_label.c_str());
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_aaaa_on_ipv4 = 0;
  config.publish_a_on_ipv6 = 0;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.enable_reflector = 0;
  // Share UDP 5353 with the machine's own responder.
  config.disallow_other_stacks = 0;
  int code = 0;
  engine->server = avahi_server_new(avahi_threaded_poll_get(engine->poll), &config,
                                    &Engine::on_server, engine.get(), &code);
  avahi_server_config_free(&config);
  if (!engine->server) return std::unexpected(avahi_error("avahi_server_new", code));

  if (avahi_threaded_poll_start(engine->poll) < 0) return fail("avahi_threaded_poll_start: falhou");
  engine->poll_running = true;
  return std::shared_ptr<MdnsDaemon>(new MdnsDaemon(std::move(engine)));
}

Status MdnsDaemon::announce(const Announcement& announcement) {
  std::string instance = instance_name(announcement.id, announcement.mode);
  std::string host = host_label(announcement.id);
  if (!avahi_is_valid_service_name(instance.c_str()))
    return fail(fmt::format("nome de serviço inválido para mDNS: {}", instance));
  if (!avahi_is_valid_host_name(host.c_str()))
    return fail(fmt::format("nome de máquina inválido para mDNS: {}", host));

  Engine& engine = *engine_;
  std::lock_guard api(engine.api_mutex);
  engine.lock();
  Status status;
  if (engine.stopped) {
    status = fail("serviço mDNS parado");
  } else if (engine.announcement) {
    status = fail("serviço mDNS já anunciado");
  } else {
    engine.announcement = announcement;
    engine.instance = std::move(instance);
    engine.host = std::move(host);
    // When the engine is not running yet, its state callback publishes.
    status = engine.publish(engine.server);
    if (status) {
      engine.arm_address_check();
    } else {
      engine.announcement.reset();
    }
  }
  engine.unlock();
  return status;
}

std::string MdnsDaemon::instance() const {
  Engine& engine = *engine_;
  std::lock_guard api(engine.api_mutex);
  engine.lock();
  std::string instance = engine.announcement ? engine.instance : std::string();
  engine.unlock();
  return instance;
}

Result<mpsc::Receiver<Found>> MdnsDaemon::browse(std::optional<std::string> own_id) {
  Engine& engine = *engine_;
  auto [event_sender, event_receiver] = mpsc::channel<ResolvedInstance>();
  auto [found_sender, found_receiver] = mpsc::channel<Found>();

  std::lock_guard api(engine.api_mutex);
  engine.lock();
  Status status;
  if (engine.stopped) {
    status = fail("serviço mDNS parado");
  } else {
    auto browse = std::make_unique<Engine::Browse>();
    browse->engine = &engine;
    browse->events.emplace(std::move(event_sender));
    browse->browser = avahi_s_service_browser_new(
        engine.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, std::string(kServiceType).c_str(),
        nullptr, static_cast<AvahiLookupFlags>(0), &Engine::on_browse, browse.get());
    if (browse->browser) {
      engine.browses.push_back(std::move(browse));
    } else {
      status = std::unexpected(
          avahi_error("avahi_s_service_browser_new", avahi_server_errno(engine.server)));
    }
  }
  engine.unlock();
  if (!status) return std::unexpected(status.error());

  engine.loops.emplace_back(mdns_browse_loop, std::move(event_receiver), std::move(own_id),
                            std::move(found_sender));
  return std::move(found_receiver);
}

void MdnsDaemon::keep_resolver_slots(std::function<bool(std::string_view instance)> reserved) {
  Engine& engine = *engine_;
  std::lock_guard api(engine.api_mutex);
  engine.lock();
  engine.reserved_instance = std::move(reserved);
  engine.unlock();
}

void MdnsDaemon::stop() {
  Engine& engine = *engine_;
  std::lock_guard api(engine.api_mutex);
  engine.lock();
  bool was_stopped = engine.stopped;
  engine.stopped = true;
  if (!was_stopped) {
    engine.free_browses();
    if (engine.address_check)
      avahi_threaded_poll_get(engine.poll)->timeout_free(engine.address_check);
    engine.address_check = nullptr;
    // Freeing the group withdraws the announcement: the engine sends its goodbye records.
    if (engine.group) avahi_s_entry_group_free(engine.group);
    engine.group = nullptr;
  }
  engine.unlock();
  if (was_stopped) return;

  if (engine.poll_running) avahi_threaded_poll_stop(engine.poll);
  engine.poll_running = false;
  avahi_server_free(engine.server);
  engine.server = nullptr;

  for (std::thread& loop : engine.loops) loop.join();
  engine.loops.clear();
}

Result<mpsc::Receiver<Found>> mdns_browse(MdnsDaemon& daemon, std::optional<std::string> own_id) {
  return daemon.browse(std::move(own_id));
}

Result<BrowseHandle> mdns_advertise(std::string_view id, std::string_view name, std::uint16_t port,
                                    AnnounceMode mode, MdnsOptions options) {
  auto daemon = MdnsDaemon::create(host_label(id), options);
  if (!daemon) return std::unexpected(daemon.error());
  Announcement announcement{std::string(id), std::string(name), port, mode};
  if (auto announced = (*daemon)->announce(announcement); !announced)
    return std::unexpected(announced.error());
  auto found = mdns_browse(**daemon, std::string(id));
  if (!found) return std::unexpected(found.error());
  std::string instance = (*daemon)->instance();
  return BrowseHandle{std::move(*daemon), std::move(instance), std::move(*found)};
}

Result<BrowseHandle> start_discovery() {
  auto daemon = MdnsDaemon::create("tovra-discovery");
  if (!daemon) return std::unexpected(daemon.error());
  auto found = mdns_browse(**daemon, std::nullopt);
  if (!found) return std::unexpected(found.error());
  return BrowseHandle{std::move(*daemon), std::string(), std::move(*found)};
}

}  // namespace tovra
