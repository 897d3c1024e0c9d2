/*
 * Pins down the JSON text of control messages in both directions: serialize_msg must give exact
 * bytes, and deserialize_msg must accept the looser forms a peer may write and refuse the rest
 * with fixed texts. Most tests are tables of cases run through write or read_error, so a new rule
 * usually means a new row. Further tests cover the nesting and value limits, the order of the
 * variants against their tags, the debug text with its hidden secrets, and the conversions that
 * turn a peer's doubles into integers. The tests share no state and can run in any order.
 */
#include "wire/msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra {
namespace {

using namespace msg;
namespace ev = input_event;

// The check is an EXPECT because an ASSERT returns without a value and so cannot stand in a
// function that returns a string. On failure the caller still gets whatever is in out, and its own
// comparison then fails too.
std::string write(const Msg& message) {
  std::string out;
  auto status = serialize_msg(message, out);
  EXPECT_TRUE(status) << status.error().message();
  return out;
}

// A text that is accepted by mistake comes back as "read as ..." with the decoded message. The
// comparison with the expected error then fails and shows what was read, and error() is not called
// on a success.
std::string read_error(std::string_view text) {
  auto message = deserialize_msg(text);
  if (message) return "read as " + msg_debug_text(*message);
  return message.error().message();
}

struct WriteCase {
  const char* scenario;
  Msg message;
  // A view is enough here because the rows hold string literals, which live as long as the
  // program.
  std::string_view text;
};

// Whole strings are compared, so the order of members, the lack of spaces and the form of the
// numbers are all part of what is fixed. The tag comes first and the members follow it.
TEST(SerializeMsg, WritesTheExactCompactForm) {
  PhoneScreens screens;
  // The keys go in as b and then a, so the expected text, with a first, shows that the output does
  // not follow the order of insertion.
  screens.screens["b"] = PhoneScreen{"pc2", 2, 7};
  screens.screens["a"] = PhoneScreen{"", std::nullopt, 0};
  // Absent values are written in two ways. An empty numbers list and the missing x and y of
  // Arrange are left out, while a missing target, view or monitor is written as null. An empty
  // monitors list still appears as [], and an at of 0 is written too. Doubles keep a fraction, as
  // in 1920.0, while integers have none. JSON has no NaN or infinity, so both become null, and
  // since a null is refused where a double is expected, such a MirrorTouch would not read back.
  const WriteCase cases[] = {
      {"unit variant is the tag alone", Ping{}, R"({"t":"Ping"})"},
      {"unknown is the tag alone", Unknown{}, R"({"t":"Unknown"})"},
      {"hello", Hello{"sala", Role::Pair}, R"({"t":"Hello","name":"sala","role":"Pair"})"},
      {"screen without numbers leaves them out",
       Screen{1920, 1080, {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}}, {}},
       R"({"t":"Screen","w":1920.0,"h":1080.0,"monitors":[{"x":0,"y":0,"w":1920,"h":1080},{"x":-1280,"y":0,"w":1280,"h":1024}]})"},
      {"screen with numbers", Screen{1.5, 0, {}, {1, 2}},
       R"({"t":"Screen","w":1.5,"h":0.0,"monitors":[],"numbers":[1,2]})"},
      {"arrange without positions", Arrange{Edge::left, 0.25, {}, {}, 0},
       R"({"t":"Arrange","side":"left","offset":0.25,"at":0})"},
      {"arrange with x only", Arrange{Edge::bottom, 1, -0.5, {}, 1700000000000},
       R"({"t":"Arrange","side":"bottom","offset":1.0,"x":-0.5,"at":1700000000000})"},
      {"absent option is null", MirrorOffer{}, R"({"t":"MirrorOffer","target":null})"},
      {"move", Input{ev::Move{1920, 5.5, 0, -1}},
       R"({"t":"Input","event":{"Move":{"x":1920.0,"y":5.5,"dx":0.0,"dy":-1.0}}})"},
      {"leave is a string", Input{ev::Leave{}}, R"({"t":"Input","event":"Leave"})"},
      {"key", Input{ev::Key{4, true}}, R"({"t":"Input","event":{"Key":{"hid":4,"down":true}}})"},
      {"escapes", Clipboard{"a\"b\\c\n\t\r\b\f\x01/é€"},
       R"({"t":"Clipboard","text":"a\"b\\c\n\t\r\b\f\u0001/é€"})"},
      {"invalid utf-8 becomes a replacement character", Clipboard{"a\xff"},
       "{\"t\":\"Clipboard\",\"text\":\"a\xEF\xBF\xBD\"}"},
      {"map keys in byte order", screens,
       R"({"t":"PhoneScreens","screens":{"a":{"computer":"","monitor":null,"at":0},"b":{"computer":"pc2","monitor":2,"at":7}}})"},
      {"defaults of desk open", DeskOpen{},
       R"({"t":"DeskOpen","monitor":0,"key":"","udp_port":0,"max_kbps":0,"fps":0,"codecs":["hevc"],"os":"macos","view":null})"},
      {"pair written as array",
       DeskOpen{0, "", 0, 0, 0, {"hevc"}, "macos", std::pair<uint32_t, uint32_t>{1920, 1080}},
       R"({"t":"DeskOpen","monitor":0,"key":"","udp_port":0,"max_kbps":0,"fps":0,"codecs":["hevc"],"os":"macos","view":[1920,1080]})"},
      {"nan and infinity are null", MirrorTouch{"move", std::nan(""), INFINITY},
       R"({"t":"MirrorTouch","action":"move","x":null,"y":null})"},
      {"records with every member", ProbeReady{9, LinkInfo{LinkKind::Wired, {}, {}, {}, {}, 1000}},
       R"({"t":"ProbeReady","udp_port":9,"link":{"kind":"Wired","band_mhz":null,"channel":null,"width_mhz":null,"rssi_dbm":null,"rate_mbps":1000}})"},
      {"largest u64", DeskTime{UINT64_MAX, 0},
       R"({"t":"DeskTime","t0":18446744073709551615,"t1":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.message), c.text) << c.scenario;
}

// These events exist in the InputEvent type but have no form on the wire, so writing one is an
// error that names the variant.
TEST(SerializeMsg, LocalOnlyEventsRefuseToBeWrittenAndLeaveTheBufferAlone) {
  const std::pair<InputEvent, std::string_view> cases[] = {
      {ev::DragOut{{"/tmp/a"}}, "the enum variant InputEvent::DragOut cannot be serialized"},
      {ev::DragBackAsk{}, "the enum variant InputEvent::DragBackAsk cannot be serialized"},
      {ev::DragBackDrop{}, "the enum variant InputEvent::DragBackDrop cannot be serialized"},
  };
  for (const auto& [event, text] : cases) {
    // The buffer starts with text in it so that a partial write would show. The event sits inside
    // Input, so a writer that gave up only on reaching it would leave something like
    // {"t":"Input","event": behind.
    std::string out = "kept";
    auto status = serialize_msg(Input{event}, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), text);
    EXPECT_EQ(out, "kept");
  }
}

// Each value is written by itself, compared with its text, and then read back through a real
// message, so writer and reader are checked against each other.
TEST(SerializeMsg, DoublesUseTheShortestFormThatReadsBack) {
  // The pairs sit on both sides of the points where the form changes. 1e15 is still written out in
  // full with .0 while 1e16 takes an exponent, and 0.00001 is written out while a tenth of it
  // becomes 1e-6. The last rows are the largest finite double and the smallest one above zero,
  // where a digit too few would read back as another number.
  const std::pair<double, std::string_view> cases[] = {
      {1920, "1920.0"},     {0.1, "0.1"},
      {-0.0, "-0.0"},       {0, "0.0"},
      {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"},
      {0.000001, "1e-6"},   {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},       {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    json::write_f64(out, value);
    EXPECT_EQ(out, text);
    // The x member carries the written text unchanged, and y is there only because MirrorTouch
    // needs it.
    auto back = deserialize_msg(R"({"t":"MirrorTouch","action":"","x":)" + out + R"(,"y":0})");
    ASSERT_TRUE(back) << out;
    double read = std::get<MirrorTouch>(*back).x;
    // -0.0 and 0.0 compare as equal, so the comparison below would not notice a lost sign.
    EXPECT_EQ(std::signbit(read), std::signbit(value)) << out;
    EXPECT_EQ(read, value) << out;
  }
}

struct ReadCase {
  const char* scenario;
  std::string_view text;
  Msg expected;
};

// The expected messages are compared member by member through ==, so a default that was filled in
// wrongly fails just like a value that was misread.
TEST(DeserializeMsg, ReadsWhatPeersMayWrite) {
  // Two rows share this value: the one with a duplicate key, where the second entry replaces the
  // first whole, and the array ["second",1], whose missing third element becomes an at of 0.
  PhoneScreens later;
  later.screens["p"] = PhoneScreen{"second", 1, 0};
  const ReadCase cases[] = {
      {"tag last", R"({"name":"a","role":"Daemon","t":"Hello"})", Hello{"a", Role::Daemon}},
      {"tag in the middle", R"({"name":"a","t":"Hello","role":"Desk"})", Hello{"a", Role::Desk}},
      {"array form", R"(["Hello","a","Daemon"])", Hello{"a", Role::Daemon}},
      {"role as single-member object", R"({"t":"Hello","name":"a","role":{"Audio":null}})",
       Hello{"a", Role::Audio}},
      {"extra members of any type", R"({"t":"Hello","x":[1,{"y":null}],"name":"a","role":"Pair"})",
       Hello{"a", Role::Pair}},
      {"case differs: unknown", R"({"t":"hello","name":"a","role":"Pair"})", Unknown{}},
      {"unlisted tag: unknown", R"({"t":"Bogus","x":[1,{}]})", Unknown{}},
      {"the tag Unknown", R"({"t":"Unknown","a":1})", Unknown{}},
      {"unit variant ignores members", R"({"t":"Ping","x":1})", Ping{}},
      {"unit variant array form", R"(["Ping"])", Ping{}},
      {"line break after", "{\"t\":\"Ping\"}\r\n \t", Ping{}},
      {"white space inside", " { \"t\" : \"Ping\" } ", Ping{}},
      {"integer for f64, lists default", R"({"t":"Screen","w":1920,"h":1080})",
       Screen{1920, 1080, {}, {}}},
      {"screen array form with defaults", R"(["Screen",1920,1080])", Screen{1920, 1080, {}, {}}},
      {"negative rect", R"({"t":"Screen","w":0,"h":0,"monitors":[[-1280,-10,1280,1024]]})",
       Screen{0, 0, {{-1280, -10, 1280, 1024}}, {}}},
      {"arrange without positions", R"({"t":"Arrange","side":"top","offset":0.5})",
       Arrange{Edge::top, 0.5, {}, {}, 0}},
      {"arrange x null", R"({"t":"Arrange","side":"right","offset":0,"x":null,"y":2})",
       Arrange{Edge::right, 0, {}, 2.0, 0}},
      {"edge as object holding an empty object", R"({"t":"Arrange","side":{"left":{}},"offset":0})",
       Arrange{Edge::left, 0, {}, {}, 0}},
      {"desk source without port", R"({"t":"DeskSource","monitors":2})", DeskSource{2, 0}},
      {"largest u16 and u64", R"({"t":"DeskTime","t0":18446744073709551615,"t1":65535})",
       DeskTime{UINT64_MAX, 65535}},
      {"duplicate phone keeps the later",
       R"({"t":"PhoneScreens","screens":{"p":{"computer":"first"},"p":{"computer":"second","monitor":1}}})",
       later},
      {"empty screens", R"({"t":"PhoneScreens","screens":{}})", PhoneScreens{}},
      {"phone screen array without at", R"({"t":"PhoneScreens","screens":{"p":["second",1]}})",
       later},
      {"desk open defaults",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4})",
       DeskOpen{1, "k", 2, 3, 4, {"hevc"}, "macos", std::nullopt}},
      {"desk open empty codecs and view",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4,"codecs":[],"view":[1920,1080]})",
       DeskOpen{1, "k", 2, 3, 4, {}, "macos", std::pair<uint32_t, uint32_t>{1920, 1080}}},
      {"desk ready default codec",
       R"({"t":"DeskReady","udp_port":1,"width":2,"height":3,"area":{"x":0,"y":0,"w":2,"h":3},"monitors":1,"name":"n"})",
       DeskReady{1, 2, 3, {0, 0, 2, 3}, 1, "n", "hevc"}},
      {"stream hello fullscreen default",
       R"({"t":"StreamHello","key":"k","udp_port":1,"width":2,"height":3,"fps":4})",
       StreamHello{"k", 1, 2, 3, 4, false}},
      {"train stats from an empty object", R"({"t":"ProbeStats","id":1,"stats":{}})",
       ProbeStats{1, {}}},
      {"train stats from a short array", R"({"t":"ProbeStats","id":1,"stats":[3,1.5]})",
       ProbeStats{1, {3, 1.5, 0, 0}}},
      {"link kind unknown names", R"({"t":"ProbeReady","udp_port":1,"link":{"kind":"wired"}})",
       ProbeReady{1, {}}},
      {"link kind known",
       R"({"t":"ProbeReady","udp_port":1,"link":{"kind":"Wifi","rssi_dbm":-60}})",
       ProbeReady{1, {LinkKind::Wifi, {}, {}, {}, -60, {}}}},
      {"mirror hello defaults", R"({"t":"MirrorHello","width":1,"height":2,"codec":"h264"})",
       MirrorHello{1, 2, "h264", false, 0}},
      {"audio take default", R"({"t":"AudioTake"})", AudioTake{0}},
      {"mirror offer null target", R"({"t":"MirrorOffer","target":null})", MirrorOffer{}},
      {"unicode escapes", R"({"t":"Clipboard","text":"\u00e9\ud83d\ude00\n\/"})",
       Clipboard{"é\xF0\x9F\x98\x80\n/"}},
      {"input move integer coordinates",
       R"({"t":"Input","event":{"Move":{"x":5,"y":-6,"dx":0,"dy":1e2}}})",
       Input{ev::Move{5, -6, 0, 100}}},
      {"input leave string", R"({"t":"Input","event":"Leave"})", Input{ev::Leave{}}},
      {"input leave null", R"({"t":"Input","event":{"Leave":null}})", Input{ev::Leave{}}},
      {"input leave empty object", R"({"t":"Input","event":{"Leave":{}}})", Input{ev::Leave{}}},
      {"input enter array", R"({"t":"Input","event":{"Enter":[1,2]}})", Input{ev::Enter{1, 2}}},
      {"input scroll negative", R"({"t":"Input","event":{"Scroll":{"dx":0,"dy":-120}}})",
       Input{ev::Scroll{0, -120}}},
      {"input button unknown member",
       R"({"t":"Input","event":{"Button":{"button":255,"down":false,"x":1}}})",
       Input{ev::Button{255, false}}},
  };
  for (const auto& c : cases) {
    auto message = deserialize_msg(c.text);
    // An ASSERT, because the next line dereferences the result. The first row that is refused
    // therefore ends the test, and the rows after it are not tried.
    ASSERT_TRUE(message) << c.scenario << ": " << message.error().message();
    EXPECT_EQ(*message, c.expected) << c.scenario << ": " << msg_debug_text(*message);
  }
}

struct ErrorCase {
  const char* scenario;
  std::string_view text;
  std::string_view error;
};

TEST(DeserializeMsg, RefusesWithTheFixedTexts) {
  // Columns count from 1 and point at the last byte read: in {"t":"Ping","t":"Ping"} the closing
  // quote of the second key is column 15. An empty text gives column 0. Lengths of the array form
  // leave out the tag, so ["Hello","a"] has length 1. With several members missing, the first in
  // declaration order is named, hence `monitor` and not `key`. 18446744073709551616 is one more
  // than a u64 holds; it is read as a double and then refused as a floating point value. A missing
  // member is reported ahead of trailing characters.
  const ErrorCase cases[] = {
      {"missing role", R"({"t":"Hello","name":"a"})", "missing field `role`"},
      {"missing in declaration order", R"({"t":"DeskOpen","udp_port":1})",
       "missing field `monitor`"},
      {"duplicate member", R"({"t":"Hello","name":"a","name":"b","role":"Daemon"})",
       "duplicate field `name`"},
      {"duplicate tag", R"({"t":"Ping","t":"Ping"})", "duplicate field `t` at line 1 column 15"},
      {"missing tag", R"({"name":"x"})", "missing field `t` at line 1 column 12"},
      {"missing tag on line two", "{\n\"name\":\"x\"}", "missing field `t` at line 2 column 11"},
      {"empty array", "[]", "missing field `t` at line 1 column 2"},
      {"tag not a string", R"({"t":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {"not an object", "5",
       "invalid type: integer `5`, expected internally tagged enum Msg at line 1 column 1"},
      {"string value", R"("Ping")",
       "invalid type: string \"Ping\", expected internally tagged enum Msg at line 1 column 6"},
      {"array too short", R"(["Hello","a"])",
       "invalid length 1, expected struct variant Msg::Hello with 2 elements"},
      {"array with one member too short", R"(["FileEnd"])",
       "invalid length 0, expected struct variant Msg::FileEnd with 1 element"},
      {"array too long", R"(["Hello","a","Daemon",1])",
       "invalid length 3, expected 2 elements in sequence"},
      {"array too long, one member", R"(["FileEnd","a",1])",
       "invalid length 2, expected 1 element in sequence"},
      {"unit variant array too long", R"(["Ping",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"unknown array too long", R"(["Nope",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"screen array too short", R"(["Screen",1920])",
       "invalid length 1, expected struct variant Msg::Screen with 4 elements"},
      {"unknown role", R"({"t":"Hello","name":"a","role":"daemon"})",
       "unknown variant `daemon`, expected one of `Daemon`, `Transfer`, `Pair`, `Probe`, `Stream`, "
       "`Clipboard`, `Drop`, `Mirror`, `Audio`, `Desk`"},
      {"role of the wrong type", R"({"t":"Hello","name":"a","role":1})",
       "invalid type: integer `1`, expected string or map"},
      {"role object with two members",
       R"({"t":"Hello","name":"a","role":{"Daemon":null,"Pair":null}})",
       "invalid value: map, expected map with a single key"},
      {"edge capitalised", R"({"t":"Arrange","side":"Left","offset":0})",
       "unknown variant `Left`, expected one of `left`, `right`, `top`, `bottom`"},
      {"u16 too large", R"({"t":"DeskSource","monitors":2,"port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {"u16 fraction", R"({"t":"DeskSource","monitors":2,"port":5.0})",
       "invalid type: floating point `5.0`, expected u16"},
      {"u32 negative", R"({"t":"DeskSource","monitors":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"u64 negative", R"({"t":"DeskTime","t0":-1,"t1":0})",
       "invalid value: integer `-1`, expected u64"},
      {"u64 beyond range reads as float", R"({"t":"DeskTime","t0":18446744073709551616,"t1":0})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u8 too large",
       R"({"t":"AudioStart","udp_port":1,"rate":1,"channels":256,"frame_ms":1,"kbps":1})",
       "invalid value: integer `256`, expected u8"},
      {"u32 in fraction form",
       R"({"t":"AudioStart","udp_port":1,"rate":48000.0,"channels":2,"frame_ms":1,"kbps":1})",
       "invalid type: floating point `48000.0`, expected u32"},
      {"null string", R"({"t":"Clipboard","text":null})", "invalid type: null, expected a string"},
      {"integer bool", R"({"t":"PairConfirm","ok":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"null list", R"({"t":"Screen","w":1,"h":1,"numbers":null})",
       "invalid type: null, expected a sequence"},
      {"null default is not a default", R"({"t":"AudioTake","since":null})",
       "invalid type: null, expected u64"},
      {"string for f64", R"({"t":"Screen","w":"1","h":1})",
       "invalid type: string \"1\", expected f64"},
      {"null f64", R"({"t":"Screen","w":null,"h":1})", "invalid type: null, expected f64"},
      {"rect missing x and h", R"({"t":"Screen","w":1,"h":1,"monitors":[{"y":0,"w":1}]})",
       "missing field `x`"},
      {"rect short array", R"({"t":"Screen","w":1,"h":1,"monitors":[[1,2]]})",
       "invalid length 2, expected struct Rect with 4 elements"},
      {"rect as string", R"({"t":"Screen","w":1,"h":1,"monitors":["r"]})",
       "invalid type: string \"r\", expected struct Rect"},
      {"rect long array", R"({"t":"Screen","w":1,"h":1,"monitors":[[1,2,3,4,5]]})",
       "invalid length 5, expected 4 elements in sequence"},
      {"i32 too large", R"({"t":"Screen","w":1,"h":1,"monitors":[[2147483648,0,0,0]]})",
       "invalid value: integer `2147483648`, expected i32"},
      {"phone screen without computer", R"({"t":"PhoneScreens","screens":{"p":{"monitor":1}}})",
       "missing field `computer`"},
      {"phone screen short array", R"({"t":"PhoneScreens","screens":{"p":["c"]}})",
       "invalid length 1, expected struct PhoneScreen with 3 elements"},
      {"screens as list", R"({"t":"PhoneScreens","screens":[]})",
       "invalid type: sequence, expected a map"},
      {"view of one",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4,"view":[1]})",
       "invalid length 1, expected a tuple of size 2"},
      {"view of three",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4,"view":[1,2,3]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"view negative",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4,"view":[-1,2]})",
       "invalid value: integer `-1`, expected u32"},
      {"view object",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4,"view":{}})",
       "invalid type: map, expected a tuple of size 2"},
      {"codecs null",
       R"({"t":"DeskOpen","monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4,"codecs":null})",
       "invalid type: null, expected a sequence"},
      {"member name differs in case",
       R"({"t":"DeskOpen","Monitor":1,"key":"k","udp_port":2,"max_kbps":3,"fps":4})",
       "missing field `monitor`"},
      {"event as bare kind with members", R"({"t":"Input","event":"Move"})",
       "invalid type: unit variant, expected struct variant"},
      {"local-only event", R"({"t":"Input","event":"DragBackDrop"})",
       "unknown variant `DragBackDrop`, expected one of `Enter`, `Leave`, `Move`, `Button`, "
       "`Scroll`, `Key`"},
      {"local-only event as object", R"({"t":"Input","event":{"DragOut":{"paths":[]}}})",
       "unknown variant `DragOut`, expected one of `Enter`, `Leave`, `Move`, `Button`, `Scroll`, "
       "`Key`"},
      {"lower-case kind", R"({"t":"Input","event":{"enter":[1,2]}})",
       "unknown variant `enter`, expected one of `Enter`, `Leave`, `Move`, `Button`, `Scroll`, "
       "`Key`"},
      {"two kinds", R"({"t":"Input","event":{"Move":[1,2,3,4],"Key":[1,true]}})",
       "invalid value: map, expected map with a single key"},
      {"no kind", R"({"t":"Input","event":{}})",
       "invalid value: map, expected map with a single key"},
      {"event number", R"({"t":"Input","event":5})",
       "invalid type: integer `5`, expected string or map"},
      {"leave holding a value", R"({"t":"Input","event":{"Leave":1}})",
       "invalid type: integer `1`, expected unit"},
      {"kind holding a number", R"({"t":"Input","event":{"Move":1}})",
       "invalid type: integer `1`, expected struct variant"},
      {"button out of range", R"({"t":"Input","event":{"Button":{"button":256,"down":true}}})",
       "invalid value: integer `256`, expected u8"},
      {"hid negative", R"({"t":"Input","event":{"Key":{"hid":-1,"down":true}}})",
       "invalid value: integer `-1`, expected u8"},
      {"scroll fraction", R"({"t":"Input","event":{"Scroll":{"dx":1.5,"dy":0}}})",
       "invalid type: floating point `1.5`, expected i32"},
      {"scroll beyond i32", R"({"t":"Input","event":{"Scroll":{"dx":0,"dy":-2147483649}}})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"move without dy", R"({"t":"Input","event":{"Move":{"x":1,"y":2,"dx":3}}})",
       "missing field `dy`"},
      {"enter short array", R"({"t":"Input","event":{"Enter":[1]}})",
       "invalid length 1, expected struct variant InputEvent::Enter with 2 elements"},
      {"event missing", R"({"t":"Input"})", "missing field `event`"},
      {"trailing object", R"({"t":"Ping"}{"t":"Ping"})", "trailing characters at line 1 column 13"},
      {"trailing after line break", "{\"t\":\"Ping\"}\n x",
       "trailing characters at line 2 column 2"},
      {"semantic fault before trailing", R"({"t":"Hello"} x)", "missing field `name`"},
      {"ends early", R"({"t":"Ping")", "EOF while parsing an object at line 1 column 11"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"bad literal", R"({"t":tru})", "expected ident at line 1 column 9"},
      {"key not a string", R"({t:1})", "key must be a string at line 1 column 2"},
      {"trailing comma", R"({"t":"Ping",})", "trailing comma at line 1 column 13"},
      {"leading zero", R"({"t":"Ping","x":01})", "invalid number at line 1 column 18"},
      {"huge number", R"({"t":"Ping","x":1e400})", "number out of range at line 1 column 21"},
      {"raw control character", "{\"t\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"invalid utf-8", "{\"t\":\"a\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"lone surrogate", R"({"t":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 12"},
      {"bad escape", R"({"t":"\q"})", "invalid escape at line 1 column 8"},
  };
  // An EXPECT, so one changed text does not hide the others; the scenario names the row.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.scenario;
}

TEST(DeserializeMsg, NestingStopsAtTheLimit) {
  // The outer object is the first level; 127 levels read, the 128th fails.
  auto nested = [](int arrays) {
    // The text before the first bracket is 16 bytes long, which gives the column below. The
    // brackets are closed again, so depth is the only thing that can be wrong with the text.
    return R"({"t":"Ping","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The object and 126 arrays make 127 levels, the deepest that is accepted.
  EXPECT_TRUE(deserialize_msg(nested(126)));
  auto too_deep = deserialize_msg(nested(127));
  ASSERT_FALSE(too_deep);
  // The 127th bracket is at column 16 + 127 = 143, and it opens level 128. The reader stops there
  // and does not go on to the end of the text.
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded at line 1 column 143");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(deserialize_msg(std::string(1'000'000, '[')));
}

// The limit is on the number of values and not on bytes, since a tiny value such as 0 costs two
// bytes of text but can cost far more once decoded. The array here belongs to a Ping, which
// ignores it, so ignored members count as well.
TEST(DeserializeMsg, ValueCountStopsAtTheLimit) {
  // The object, its tag, the array: three values before the array's items.
  auto ping_with = [](size_t items) {
    std::string text = R"({"t":"Ping","x":[)";
    // The first item has no comma before it, and each later one adds ",0".
    for (size_t i = 0; i < items; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  // Three values come before the items, so this text holds exactly MAX_MSG_VALUES and is the last
  // that reads.
  EXPECT_TRUE(deserialize_msg(ping_with(MAX_MSG_VALUES - 3)));
  // One item more puts the count at MAX_MSG_VALUES + 1. The column expected below is size() - 2,
  // because columns count from 1 and two bytes follow the last zero.
  const std::string over = ping_with(MAX_MSG_VALUES - 2);
  // The value past the limit is the last zero, just before "]}".
  EXPECT_EQ(read_error(over),
            "too many values at line 1 column " + std::to_string(over.size() - 2));
  // Only the first 15 characters are compared, which is the length of "too many values"; the
  // position after them is not of interest here.
  EXPECT_EQ(read_error(ping_with(4'000'000)).substr(0, 15), "too many values");

  // The largest message peers send, a 2000-item offer, reads well within the limit.
  ClipOffer offer;
  for (int i = 0; i < 2000; ++i) {
    offer.items.push_back({"arquivo-" + std::to_string(i) + ".txt", 1u << 20});
  }
  auto read = deserialize_msg(write(offer));
  ASSERT_TRUE(read) << read.error().message();
  // Comparing the whole offer also shows that none of the 2000 items was dropped or changed on the
  // way.
  EXPECT_EQ(*read, Msg(offer));
}

// Each tag is turned into a message of its variant, written, read back and compared. That ties
// together the tag lookup, the variant's index, the writer, the reader and the debug text, so a
// variant added in one of these places and forgotten in another fails here.
TEST(Msg, EveryVariantRoundTripsAndNamesItsTag) {
  // The order has to be that of the alternatives in Msg, because the loop compares positions.
  // Unknown is last, and the checks after the loop rely on that.
  const std::string_view tags[] = {
      "Hello",       "Ping",           "Clipboard",   "FileStart",     "FileEnd",
      "FileAck",     "PairConfirm",    "Screen",      "Input",         "ProbeHello",
      "ProbeReady",  "ProbeTrain",     "ProbeGo",     "ProbeSent",     "ProbeStats",
      "ProbeBye",    "StreamHello",    "StreamReady", "StreamBye",     "ClipOffer",
      "Arrange",     "DragStart",      "DragDrop",    "DragCancel",    "DragPlaced",
      "DragAsk",     "MirrorOffer",    "MirrorAsk",   "MirrorStop",    "MirrorHello",
      "MirrorReady", "MirrorSize",     "MirrorTouch", "MirrorScroll",  "MirrorKey",
      "MirrorText",  "MirrorKeyframe", "MirrorBye",   "PhoneScreens",  "AudioListen",
      "AudioStart",  "AudioBye",       "AudioCall",   "AudioCallback", "AudioTake",
      "DeskTime",    "DeskOpen",       "DeskReady",   "SuperHost",     "DeskSource",
      "DeskBye",     "Unknown"};
  // A variant added to Msg without a tag in this list stops the test here, before the loop could
  // pass over it unnoticed.
  ASSERT_EQ(std::size(tags), std::variant_size_v<Msg>);
  for (size_t i = 0; i < std::size(tags); ++i) {
    Msg message = match_msg_tag(tags[i]);
    EXPECT_EQ(message.index(), i) << tags[i];
    EXPECT_EQ(msg_variant_name(message), tags[i]);
    // The messages hold default members, so a default Input has to carry an event that can be
    // written; one of the local-only events would make this fail.
    std::string text = write(message);
    // The closing quote is part of the prefix. Without it, a message written with the tag
    // AudioCallback would also pass for AudioCall.
    EXPECT_TRUE(text.starts_with("{\"t\":\"" + std::string(tags[i]) + "\"")) << text;
    auto back = deserialize_msg(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, message) << text;
    // The debug text starts with the tag, which is what the variant name is cut from.
    EXPECT_TRUE(msg_debug_text(message).starts_with(tags[i]));
  }
  // Tags match byte for byte. A different case or a trailing space gives Unknown, the last index,
  // and is not an error.
  EXPECT_EQ(match_msg_tag("hello").index(), std::size(tags) - 1);
  EXPECT_EQ(match_msg_tag("Hello ").index(), std::size(tags) - 1);
}

// The debug text is not the wire form: lists and records name their types, optional values show as
// Some or None, and an edge is Left although its wire text is left. Events that cannot be
// serialized still have a debug text, as the DragOut row shows.
TEST(MsgDebugText, ShowsMembersAndHidesSecrets) {
  // The members key and token show as "***" whatever their length: the one-letter "k" and a
  // 16-character token come out alike, so not even the size of a secret can be read from the text.
  const std::pair<Msg, std::string_view> cases[] = {
      {Ping{}, "Ping"},
      {Hello{"sala \"1\"", Role::Daemon}, R"(Hello { name: "sala \"1\"", role: Daemon })"},
      {Screen{1920, 1080, {{0, -1, 2, 3}}, {}},
       "Screen { w: 1920.0, h: 1080.0, monitors: [Rect { x: 0, y: -1, w: 2, h: 3 }], numbers: [] "
       "}"},
      {Arrange{Edge::left, 0.5, 1.0, {}, 3},
       "Arrange { side: Left, offset: 0.5, x: Some(1.0), y: None, at: 3 }"},
      {Input{ev::Move{1, 2, 0, 0}}, "Input { event: Move { x: 1.0, y: 2.0, dx: 0.0, dy: 0.0 } }"},
      {Input{ev::Leave{}}, "Input { event: Leave }"},
      {Input{ev::DragOut{{"/a b"}}}, R"(Input { event: DragOut { paths: ["/a b"] } })"},
      {AudioListen{"00ff00ff", 5000, true},
       R"(AudioListen { key: "***", udp_port: 5000, mute: true })"},
      {StreamHello{"secret", 1, 2, 3, 4, false},
       R"(StreamHello { key: "***", udp_port: 1, width: 2, height: 3, fps: 4, fullscreen: false })"},
      {ProbeHello{"abcdef0123456789", 7, {}},
       R"(ProbeHello { token: "***", udp_port: 7, link: LinkInfo { kind: Unknown, band_mhz: None, channel: None, width_mhz: None, rssi_dbm: None, rate_mbps: None } })"},
      {DeskOpen{0, "k", 0, 0, 0, {"hevc"}, "macos", std::pair<uint32_t, uint32_t>{1, 2}},
       R"(DeskOpen { monitor: 0, key: "***", udp_port: 0, max_kbps: 0, fps: 0, codecs: ["hevc"], os: "macos", view: Some((1, 2)) })"},
      {MirrorOffer{"Monitor 1 · pc"}, R"(MirrorOffer { target: Some("Monitor 1 · pc") })"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(msg_debug_text(message), text);
  // The secret never reaches a debug text, whatever it holds.
  EXPECT_EQ(msg_debug_text(DeskOpen{0, "topsecret", 0, 0, 0, {}, "", {}}).find("topsecret"),
            std::string::npos);
}

// These readers take a text that holds a single value, with white space allowed around it. Their
// errors carry a position even for an unknown name, which the same fault inside a message does
// not.
TEST(WireTypes, EdgeAndPassModeFromSettingsText) {
  EXPECT_EQ(deserialize_edge(R"("bottom")"), Edge::bottom);
  EXPECT_EQ(deserialize_edge(R"({"left":null})"), Edge::left);
  EXPECT_EQ(deserialize_pass_mode(R"( "ctrl" )"), PassMode::ctrl);
  // A generic lambda, because the two readers return results of different types. It gives "no
  // error" for a success, so error() is called only when there is one.
  auto error_of = [](const auto& result) {
    return result ? std::string("no error") : result.error().message();
  };
  EXPECT_EQ(error_of(deserialize_pass_mode("\n  \"Push\"")),
            "unknown variant `Push`, expected one of `push`, `touch`, `ctrl` at line 2 column 8");
  // This form is stricter than the one in messages. There {"left":{}} is accepted as the side of
  // an Arrange; here only null may follow the name, and the empty object is refused at its closing
  // brace, column 10.
  EXPECT_EQ(error_of(deserialize_edge(R"({"left":{}})")),
            "invalid type: map, expected unit at line 1 column 10");
  EXPECT_EQ(
      error_of(deserialize_edge(R"("up")")),
      "unknown variant `up`, expected one of `left`, `right`, `top`, `bottom` at line 1 column 4");
}

// Converting a double that does not fit into an int32_t is undefined behaviour in C++, and a peer
// may send 1e12 as a coordinate. saturating_i32 always gives a number, while finite_clamped_i32
// gives nothing for values that are not finite, so its callers have to handle that case.
TEST(WireTypes, PeerNumbersBecomeIntegersOnlyThroughCheckedConversions) {
  constexpr int32_t max = std::numeric_limits<int32_t>::max();
  constexpr int32_t min = std::numeric_limits<int32_t>::min();
  // Values beyond the range stop at its ends, NaN becomes 0, and fractions are cut towards zero,
  // so -1.9 gives -1 and not -2.
  const std::pair<double, int32_t> saturating[] = {
      {std::nan(""), 0}, {1e12, max}, {-1e12, min}, {INFINITY, max},
      {-INFINITY, min},  {1.9, 1},    {-1.9, -1},   {1920.0, 1920},
  };
  for (const auto& [value, expected] : saturating)
    EXPECT_EQ(saturating_i32(value), expected) << value;
  EXPECT_EQ(finite_clamped_i32(std::nan(""), 0, 10), std::nullopt);
  // Infinity is refused here and not clamped to 10, unlike in saturating_i32, where it becomes the
  // maximum. A finite value as large as 1e300 is clamped.
  EXPECT_EQ(finite_clamped_i32(INFINITY, 0, 10), std::nullopt);
  EXPECT_EQ(finite_clamped_i32(1e300, 0, 10), 10);
  // The bounds win over the fraction: -5.5 is below -3 and becomes -3, while 7.9 lies inside its
  // range and is cut to 7.
  EXPECT_EQ(finite_clamped_i32(-5.5, -3, 10), -3);
  EXPECT_EQ(finite_clamped_i32(7.9, 0, 10), 7);
  Rect far{max, max, max, max};
  // The left edge plus the width is 2147483647 twice, or 4294967294, which no int32_t holds.
  // right() therefore has to widen before it adds; widening the finished sum would be too late.
  EXPECT_EQ(far.right(), int64_t{max} * 2);
  EXPECT_EQ(opposite(Edge::left), Edge::right);
  EXPECT_EQ(opposite(Edge::top), Edge::bottom);
}

}  // namespace
}  // namespace tovra
