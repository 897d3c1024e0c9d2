/*
 * Runs the two ends of a finished drop and compares everything they report as one ordered list. On
 * the receiving side, files are placed, then the peer is answered and the interface told. On the
 * sending side, the held drag ends and the originals go to the trash. A Trace joins the events
 * from the bus with the answers passed to its callback, so it must exist before the step it
 * watches.
 */
#include "dragdrop/drop_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/event_bus.h"
#include "support/scratch.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::write_file;

// The log lines, fileReceived events and answers of one step, in the order they happened.
class Trace {
 public:
  // Drains the bus before noting the answer, so events published earlier come first in the list.
  // The callback keeps a pointer to this Trace, which must outlive it.
  std::function<void(const Msg&)> answer() {
    return [this](const Msg& message) {
      drain();
      if (auto* placed = std::get_if<msg::DragPlaced>(&message)) {
        seen_.push_back("DragPlaced " + std::to_string(placed->count));
      } else if (std::holds_alternative<msg::DragCancel>(message)) {
        seen_.push_back("DragCancel");
      } else {
        seen_.push_back("other message");
      }
    };
  }
  std::vector<std::string> seen() {
    drain();
    return seen_;
  }

 private:
  // Takes what is already waiting and does not block. Events other than log lines and received
  // files are discarded.
  void drain() {
    while (auto event = events_.try_recv()) {
      if (auto* log = std::get_if<ui_event::Log>(&*event)) seen_.push_back("log " + log->text);
      if (auto* file = std::get_if<ui_event::FileReceived>(&*event)) {
        seen_.push_back("file " + file->from + " " + file->path);
      }
    }
  }

  // The subscription starts with the object, so each step makes a new Trace.
  mpsc::Receiver<UiEvent> events_ = subscribe_events();
  std::vector<std::string> seen_;
};

TEST(DropReceiver, PlacedSetIsAnsweredWithItsCountThenEachFileIsAnnounced) {
  ScratchDir received;
  ScratchDir home;
  const fs::path desk = home / "Mesa";
  std::vector<fs::path> items;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    write_file(received / name, name);
    items.push_back(received / name);
  }
  Trace trace;
  drop_receiver(items, "Ana", DropFolder{desk, true}, trace.answer());
  EXPECT_EQ(trace.seen(), (std::vector<std::string>{
                              "log ← 3 arquivo(s) de Ana em " + desk.string(),
                              "DragPlaced 3",
                              "file Ana " + (desk / "a.txt").string(),
                              "file Ana " + (desk / "b.txt").string(),
                              "file Ana " + (desk / "c.txt").string(),
                          }));

  // Not the folder under the point: the same, then the hint. No live session: no answer.
  write_file(received / "a.txt", "again");
  const fs::path inbox = home / "Recebidos";
  Trace second;
  // An empty answer callback is allowed: the files are still placed and announced, only the
  // DragPlaced entry is missing.
  drop_receiver({received / "a.txt"}, "Ana", DropFolder{inbox, false}, nullptr);
  EXPECT_EQ(second.seen(),
            (std::vector<std::string>{
                "log ← 1 arquivo(s) de Ana em " + inbox.string(),
                "file Ana " + (inbox / "a.txt").string(),
                "log solte numa pasta ou na mesa para os arquivos irem direto para lá",
            }));
}

TEST(DropReceiver, SetThatCannotBePlacedIsCancelled) {
  ScratchDir dir;
  write_file(dir / "arquivo", "x");
  write_file(dir / "a.txt", "a");
  // "arquivo" is a plain file, so no folder can be created beneath it. Placement fails before any
  // item moves, which is why a.txt is still there afterwards.
  const fs::path folder = dir / "arquivo" / "Mesa";
  Trace trace;
  drop_receiver({dir / "a.txt"}, "Ana", DropFolder{folder, true}, trace.answer());
  EXPECT_EQ(trace.seen(),
            (std::vector<std::string>{
                "log não consegui pôr os arquivos de Ana no lugar: criando " + folder.string(),
                "DragCancel",
            }));
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
}

TEST(DropCompletion, EndsTheHeldDragFirstAndSaysWhichOriginalStayed) {
  ScratchDir dir;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  std::vector<std::string> steps;
  // Stands in for the trash: it notes each request, refuses b.txt without touching it and deletes
  // the others.
  auto refuse_b = [&](const fs::path& path) -> Status {
    steps.push_back("trash " + path.filename().string());
    if (path.filename() == "b.txt") return fail("Permission denied");
    fs::remove(path);
    return {};
  };
  Trace trace;
  drop_completion(
      {dir / "a.txt", dir / "b.txt"}, "Bia", [&] { steps.push_back("end drag"); }, refuse_b);
  // The drag must end before the first original is touched. The refusal of b.txt then turns the
  // report into one that names the file left behind.
  EXPECT_EQ(steps, (std::vector<std::string>{"end drag", "trash a.txt", "trash b.txt"}));
  EXPECT_EQ(trace.seen(), (std::vector<std::string>{
                              "log os arquivos chegaram, mas os originais ficaram aqui: " +
                                  (dir / "b.txt").string() + " não foi para a Lixeira",
                          }));
  EXPECT_TRUE(fs::exists(dir / "b.txt"));

  write_file(dir / "c.txt", "c");
  Trace moved;
  // a.txt already went in the first completion, yet the log counts 2: it gives the number of items
  // dragged, and a missing original is no failure. The callback that ends the drag may be null.
  drop_completion({dir / "a.txt", dir / "c.txt"}, "Bia", nullptr, refuse_b);
  EXPECT_EQ(moved.seen(), (std::vector<std::string>{
                              "log → 2 item(ns) movido(s) para Bia; os originais foram para a "
                              "Lixeira",
                          }));
  EXPECT_FALSE(fs::exists(dir / "c.txt"));
}

}  // namespace
}  // namespace tovra
