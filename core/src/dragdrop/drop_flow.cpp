/*
 * Turns the outcome of a move into log lines, one reply and interface events. The receiver replies
 * with DragPlaced after the placing has succeeded, and that reply is what lets the sender recycle
 * its originals. Failures on either end are told in the log, since neither function returns a
 * result.
 */
#include "dragdrop/drop_flow.h"

#include <fmt/format.h>

#include "state/event_bus.h"
#include "state/log.h"

namespace tovra {

void drop_receiver(const std::vector<std::filesystem::path>& items, const std::string& from,
                   const DropFolder& folder, const std::function<void(const Msg&)>& answer) {
  auto placed = place_received_items(items, folder.path);
  if (!placed) {
    status_line(fmt::format("não consegui pôr os arquivos de {} no lugar: {}", from,
                            placed.error().message()));
    // Also sent when a later item failed after earlier ones were placed: those stay in the folder,
    // but get no FileReceived event.
    if (answer) answer(Msg{msg::DragCancel{}});
    return;
  }
  status_line(
      fmt::format("← {} arquivo(s) de {} em {}", placed->size(), from, folder.path.string()));
  if (answer) {
    if (placed->size() == items.size()) {
      answer(Msg{msg::DragPlaced{static_cast<uint32_t>(placed->size())}});
    } else {
      answer(Msg{msg::DragCancel{}});
    }
  }
  for (const auto& path : *placed) publish_event(ui_event::FileReceived{from, path.string()});
  if (!folder.under_point) {
    status_line("solte numa pasta ou na mesa para os arquivos irem direto para lá");
  }
}

void drop_completion(const std::vector<std::filesystem::path>& originals,
                     const std::string& peer_name, const std::function<void()>& end_held_drag,
                     const TrashFunction& trash) {
  // Comes before the recycling, so that the held drag is ended before its files leave their place.
  if (end_held_drag) end_held_drag();
  if (auto recycled = recycle_originals(originals, trash); !recycled) {
    status_line(fmt::format("os arquivos chegaram, mas os originais ficaram aqui: {}",
                            recycled.error().message()));
    return;
  }
  status_line(fmt::format("→ {} item(ns) movido(s) para {}; os originais foram para a Lixeira",
                          originals.size(), peer_name));
}

}  // namespace tovra
