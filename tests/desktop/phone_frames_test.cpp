/*
 * Runs a bounded frame queue through scripted sequences and checks which frames come out, which
 * are refused and what each push answers. Message bytes are built by one helper, which puts a
 * number last so that a popped frame can be recognised. The main table replays steps in order
 * against a fresh queue, because each answer depends on whether an earlier frame was lost. A
 * separate test closes the queue while a second thread may be waiting in it.
 */
#include "logic/phone_frames.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::shell {
namespace {

using Push = PhoneFrameQueue::Push;

// A video message numbered `n` in its first byte of picture data.
std::vector<uint8_t> frame(bool key, uint8_t n) {
  // The header is all zero except the key flag in the lowest bit of byte 0. With `n` as the last
  // byte, the message is one byte longer than the header, just enough to count as carrying a
  // picture.
  std::vector<uint8_t> bytes(kPhoneFrameHeader, 0);
  bytes[0] = key ? 1 : 0;
  bytes.push_back(n);
  return bytes;
}

TEST(PhoneFrames, HeaderAndAccessUnit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool key;
    size_t unit;
  };
  // The access unit is what follows the header: 10 bytes with a 9-byte header leave 1. 0xfe has
  // every bit set except the lowest, so it is no key. A bare header is no key either, even with
  // its flag set.
  for (const Case& c : {
           Case{"key frame", {1, 0, 0, 0, 0, 0, 0, 0, 0, 7}, true, 1},
           Case{"other flag bits are not a key", {0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8}, false, 2},
           Case{"header alone carries no picture", {1, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
           Case{"empty", {}, false, 0},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_key_frame(c.message), c.key);
    EXPECT_EQ(access_unit_of(c.message).size(), c.unit);
  }
}

// Each step pushes a frame (key or not) or pops one; the table says what the queue answers.
TEST(PhoneFrames, DropsUntilTheNextKeyFrame) {
  struct Step {
    enum { push_key, push_delta, pop, restart } what;
    // Pushed as the frame's number, or expected as the number of the frame that a pop returns; a
    // restart ignores it.
    uint8_t n = 0;
    Push expected = Push::queued;  // push: the answer; restart: gap_started when it begins a gap
    size_t left = 0;               // restart: frames still queued after it
  };
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Step> steps;
  };
  using S = Step;
  // Scripts run in order and must leave the queue empty. With capacity 2, frames 1 and 2 fill it
  // and 3 starts a gap; popping 1 makes room, yet 4 is still dropped because it depends on 3. Only
  // key frame 5 ends the gap.
  const std::vector<Case> cases = {
      {"nothing before the first key frame; one request for it",
       3,
       {{S::push_delta, 1, Push::gap_started},
        {S::push_delta, 2, Push::dropped},
        {S::push_key, 3},
        {S::push_delta, 4},
        {S::pop, 3},
        {S::pop, 4}}},
      {"a full queue drops the new frame and the ones after it until a key frame",
       2,
       {{S::push_key, 1},
        {S::push_delta, 2},
        {S::push_delta, 3, Push::gap_started},
        {S::pop, 1},
        // Room again, but 4 follows the dropped 3.
        {S::push_delta, 4, Push::dropped},
        {S::pop, 2},
        {S::push_key, 5},
        {S::push_delta, 6},
        {S::pop, 5},
        {S::pop, 6}}},
      {"a key frame that finds the queue full replaces what is queued",
       2,
       {{S::push_key, 1},
        {S::push_delta, 2},
        {S::push_key, 3},
        {S::push_delta, 4},
        {S::pop, 3},
        {S::pop, 4}}},
      {"the decoder's restart empties the queue and waits for a key frame",
       4,
       {{S::push_key, 1},
        {S::pop, 1},
        {S::push_delta, 2},
        {S::restart, 0, Push::gap_started},
        // A second restart inside the same gap asks for nothing more.
        {S::restart, 0, Push::dropped},
        {S::push_delta, 3, Push::dropped},
        {S::push_key, 4},
        {S::pop, 4}}},
      {"the decoder's restart starts again at a key frame queued already",
       4,
       {{S::push_key, 1},
        {S::pop, 1},
        {S::push_delta, 2},
        {S::push_key, 3},
        {S::push_delta, 4},
        {S::restart, 0, Push::queued, 2},
        {S::pop, 3},
        {S::pop, 4}}},
      {"each gap is told once",
       1,
       {{S::push_key, 1},
        {S::push_delta, 2, Push::gap_started},
        {S::push_delta, 3, Push::dropped},
        {S::pop, 1},
        {S::push_key, 4},
        {S::push_delta, 5, Push::gap_started},
        {S::pop, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneFrameQueue queue(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      switch (step.what) {
        case Step::push_key:
        case Step::push_delta:
          EXPECT_EQ(queue.push(frame(step.what == Step::push_key, step.n)), step.expected);
          break;
        case Step::pop: {
          auto got = queue.pop();
          // Stops before the dereference below if nothing came out. Since a pop waits on an empty
          // queue, a script that pops more than it queued would hang here.
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(got->back(), step.n);
          break;
        }
        case Step::restart:
          // The call answers with a bool, so any expected value other than `gap_started` stands
          // for false.
          EXPECT_EQ(queue.restart_at_key_frame(), step.expected == Push::gap_started);
          EXPECT_EQ(queue.size(), step.left);
          break;
      }
    }
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(PhoneFrames, ShortMessagesAndClosing) {
  PhoneFrameQueue queue(2);
  // The fill value 1 sets the key bit too, so it is the missing picture that gets this message
  // dropped, and no gap is announced.
  EXPECT_EQ(queue.push(std::vector<uint8_t>(kPhoneFrameHeader, 1)), Push::dropped);
  EXPECT_EQ(queue.push(frame(true, 1)), Push::queued);
  // A consumer waiting on an empty queue ends when it is closed; queued frames are let go.
  std::optional<std::vector<uint8_t>> after_close = std::vector<uint8_t>{};
  ASSERT_TRUE(queue.pop().has_value());
  // The queue is empty by now, so the pop can end only through the close, whichever thread gets
  // there first. Joining before `after_close` is read keeps the two threads from touching it at
  // once.
  std::thread consumer([&] { after_close = queue.pop(); });
  queue.close();
  consumer.join();
  EXPECT_FALSE(after_close.has_value());
  EXPECT_EQ(queue.push(frame(true, 2)), Push::closed);
}

}  // namespace
}  // namespace tovra::shell
