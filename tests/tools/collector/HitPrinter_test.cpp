// The hit printer of the collector program on a hit made here: metadata
// frames, and a snapshot document with its string and object pools.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/RecordingEvent.pb.h"
#include "tools/collector/HitPrinter.h"

using TestCollector::HitPrinter;

namespace {

// Appends one frame to the stack of thread 0. That thread must already be in the hit, because
// mutable_threads(0) indexes an existing entry and does not create one. The order of the calls
// matters: the first frame added is printed as "frame 0", the next as "frame 1", and the
// document's frame list is matched to them by that position. The returned pointer belongs to the
// hit and is valid only as long as the hit is.
HitV5::PHitV5MetadataFrame* addFrame(HitV5::PHitV5& hit, const char* cls, const char* method,
                                     const char* desc, int index, const char* source,
                                     HitV5::PFrameType type) {
  HitV5::PHitV5MetadataStack* stack =
      hit.mutable_public_metadata()->mutable_thread_list()->mutable_threads(0)->mutable_stack();
  HitV5::PHitV5MetadataFrame* frame = stack->add_frames();
  frame->set_class_name(cls);
  frame->set_method_name(method);
  frame->set_method_desc(desc);
  frame->set_instruction_index(index);
  // A null source leaves the field unset, since a protobuf string setter must not be handed a null
  // pointer. The printed line then goes straight from the instruction index to the frame type, as
  // in "ii=3 IRRELEVANT_FRAME".
  if (source != nullptr) frame->set_source_file_name(source);
  // The type is printed by its enum name at the end of the line, except for REGULAR_FRAME, for
  // which the depth test expects nothing after the source name.
  frame->mutable_frame_flags()->set_type(type);
  return frame;
}

// Strings: "bad", "é€" with a character outside the BMP (a surrogate pair),
// a string cut at 3 of its 400 units, an empty one, a redacted one, and a
// thread-local's use.
// Objects: 0 the exception (message "bad", cause itself), 1 an order with an
// id and a nested customer (2) holding a name, 3 an array of 5 strings of
// which 2 were recorded, then well-known classes: 4 a list of 3 of which 2
// were recorded, 5 a boxed number, 6 a map of 3 with a hidden value, 7 a
// set, 8 a thread, 9 a thread-local, 10 the thread's thread-local map, 11 a
// concurrent map without a table (no form), 12 a map that never held an
// entry.
const char* const kDocument =
    R"({"extraData":{"exception":{"type":"OBJECT_REF","value":0}},)"
    R"("objectPool":[)"
    R"({"class_name":"java/lang/IllegalStateException","fields":[)"
    R"({"censored":false,"name":"detailMessage","type":"STRING_REF","value":0},)"
    R"({"censored":false,"name":"cause","type":"OBJECT_REF","value":0}],"object_index":0},)"
    R"({"class_name":"com/acme/Order","fields":[{"censored":false,"name":"id","type":"LONG","value":77},)"
    R"({"censored":false,"name":"customer","type":"OBJECT_REF","value":2},)"
    R"({"censored":true,"name":"card"},)"
    R"({"absence_reason":2,"censored":false,"name":"lines"}],"object_index":1},)"
    R"({"class_name":"com/acme/Customer","fields":[{"censored":false,"name":"name","type":"STRING_REF","value":1}],"object_index":2},)"
    R"({"array":{"actual_size":5,"elements":[{"type":"STRING_REF","value":2},{"type":"NULL_REF","value":"null"}],"recorded_size":2},)"
    R"("class_name":"[Ljava/lang/String;","object_index":3},)"
    R"({"class_name":"java/util/ArrayList","intrinsic":{"actual_size":3,"elements":[{"type":"OBJECT_REF","value":5},{"type":"NULL_REF","value":"null"}],"recorded_size":2},"object_index":4},)"
    R"({"class_name":"java/lang/Integer","intrinsic":{"censored":false,"type":"INT","value":5},"object_index":5},)"
    R"({"class_name":"java/util/HashMap","intrinsic":{"actual_size":3,"array":[)"
    R"({"key":{"type":"STRING_REF","value":0},"value":{"type":"OBJECT_REF","value":5}},)"
    R"({"key":{"type":"STRING_REF","value":3},"value":{"absence_reason":12}}],"recorded_size":2},"object_index":6},)"
    R"({"class_name":"java/util/HashSet","intrinsic":{"actual_size":1,"array":[{"key":{"type":"STRING_REF","value":0}}],"recorded_size":1},"object_index":7},)"
    R"({"class_name":"com/acme/Worker","intrinsic":{"thread_id":12,"thread_name":{"type":"STRING_REF","value":0}},"object_index":8},)"
    R"({"class_name":"java/lang/ThreadLocal","intrinsic":{"type":"STRING_REF","value":5},"object_index":9},)"
    R"({"class_name":"java/lang/ThreadLocal$ThreadLocalMap","intrinsic":{"actual_size":2,"array":[)"
    R"({"key":{"type":"OBJECT_REF","value":9},"value":{"type":"STRING_REF","value":0}},)"
    R"({"key":{"type":"NULL_REF","value":"null"},"value":{"type":"OBJECT_REF","value":5}}],"recorded_size":2},"object_index":10},)"
    R"({"class_name":"java/util/concurrent/ConcurrentHashMap","intrinsic":null,"object_index":11},)"
    R"({"class_name":"java/util/HashMap","intrinsic":{"actual_size":0,"recorded_size":0},"object_index":12}],)"
    R"("stringPool":[)"
    R"({"actual_size":3,"bytes":[98,97,100],"censored":false,"recorded_size":3,"string_index":0},)"
    R"({"actual_size":4,"bytes":[233,8364,55357,56832],"censored":false,"recorded_size":4,"string_index":1},)"
    R"({"actual_size":400,"bytes":[34,10,65],"censored":false,"recorded_size":3,"string_index":2},)"
    R"({"actual_size":0,"bytes":null,"censored":false,"recorded_size":0,"string_index":3},)"
    R"({"absenceReason":6,"actual_size":8,"bytes":[42,42,42,42,42,42,42,42],"censored":true,"recorded_size":8,"string_index":4},)"
    R"({"actual_size":3,"bytes":[77,68,67],"censored":false,"recorded_size":3,"string_index":5}],)"
    R"("threads":[{"inheritableThreadLocalMap":{"type":"NULL_REF","value":"null"},"stack":{"frames":[null,)"
    R"({"locals":[{"censored":false,"index":0,"name":"this","type":"OBJECT_REF","value":1},)"
    R"({"censored":false,"index":1,"name":"n","type":"INT","value":42},)"
    R"({"censored":false,"index":2,"name":"ratio","type":"DOUBLE","value":0.500000},)"
    R"({"censored":false,"index":3,"name":"flag","type":"BOOL","value":true},)"
    R"({"censored":false,"index":4,"name":"c","type":"CHAR","value":65},)"
    R"({"censored":false,"index":5,"name":"names","type":"OBJECT_REF","value":3},)"
    R"({"censored":false,"index":6,"name":"empty","type":"STRING_REF","value":3},)"
    R"({"censored":false,"index":7,"name":"secret","type":"STRING_REF","value":4},)"
    R"({"censored":false,"index":8,"name":"items","type":"OBJECT_REF","value":4},)"
    R"({"censored":false,"index":9,"name":"none","type":"NULL_REF","value":"null"},)"
    R"({"absence_reason":1,"censored":false,"index":10,"name":"deep"},)"
    R"({"censored":false,"index":11,"name":"broken"},)"
    R"({"absenceReason":10,"censored":true,"index":12},)"
    R"({"censored":false,"index":13,"name":"counts","type":"OBJECT_REF","value":6},)"
    R"({"censored":false,"index":14,"name":"tags","type":"OBJECT_REF","value":7},)"
    R"({"censored":false,"index":15,"name":"worker","type":"OBJECT_REF","value":8},)"
    R"({"censored":false,"index":16,"name":"mdc","type":"OBJECT_REF","value":9},)"
    R"({"censored":false,"index":17,"name":"cache","type":"OBJECT_REF","value":11},)"
    R"({"censored":false,"index":18,"name":"unused","type":"OBJECT_REF","value":12}]}]},)"
    R"("threadLocalMap":{"type":"OBJECT_REF","value":10},"thread_name":"main"}]})";

// Builds the hit from two halves that must agree. The metadata gives the header and two frames;
// kDocument gives the values, and its first thread lists the frames as null followed by an object
// with locals. So frame 0 has no locals to print and frame 1 gets the 19 slots. Adding a frame
// here without an entry in the document would shift that pairing.
HitV5::PHitV5 sampleHit() {
  HitV5::PHitV5 hit;
  hit.set_event_type(Key::ET_EXCEPTION);
  HitV5::PHitV5ExceptionHeader* header =
      hit.mutable_public_metadata()->mutable_hit_header()->mutable_exception_header();
  // The header repeats the name and message that object 0 and string 0 also hold. The "exception"
  // line comes from this copy, which is why it is still printed when the document cannot be
  // parsed.
  header->set_exception_name("java/lang/IllegalStateException");
  header->set_exception_detail_message("bad");
  header->set_is_caught(true);
  // The thread has to be added before the two addFrame calls, which write into thread 0.
  hit.mutable_public_metadata()->mutable_thread_list()->add_threads()->set_thread_id(1);
  addFrame(hit, "java/lang/Thread", "run", "()V", 3, nullptr, HitV5::IRRELEVANT_FRAME);
  addFrame(hit, "com/acme/Shop", "checkout", "(I)V", 12, "Shop.java", HitV5::CATCH_FRAME);
  hit.mutable_private_attachments()->mutable_hit_data()->set_hit_data(kDocument);
  return hit;
}

}  // namespace

// Follows references from the document's roots into the pools. The exception root is object 0,
// whose detailMessage is string 0, units 98, 97, 100, or "bad". Its cause is object 0 again, so
// the printer writes the class with "@0" where expanding it would never end. The thread-local map
// comes next, once for the thread, before the frames. Each local of frame 1 follows with its slot
// number.
TEST(HitPrinter, PrintsTheExceptionAndEachFrameWithItsLocalsValues) {
  // In customer's name the units 233 and 8364 become C3 A9 and E2 82 AC, and the pair 55357, 56832
  // (D83D, DE00) joins into U+1F600, the four bytes F0 9F 98 80. A trailing "..." means fewer
  // items were recorded than exist: names has 2 of 5, items 2 of 3, while tags has 1 of 1 and ends
  // without it. A cut string shows its full length instead, here 3 units of 400. Local 11 has
  // neither a value nor an absence reason, hence "<unreadable>"; local 12 is censored and has no
  // name to show.
  const std::vector<std::string> expected = {
      "  exception java/lang/IllegalStateException: bad (caught)",
      "    java/lang/IllegalStateException{detailMessage=\"bad\", cause=java/lang/IllegalStateException@0}",
      "  threadLocalMap = java/lang/ThreadLocal$ThreadLocalMap[2]{java/lang/ThreadLocal(\"MDC\")=\"bad\", "
      "null=java/lang/Integer(5)}",
      "  frame 0 java/lang/Thread.run()V ii=3 IRRELEVANT_FRAME",
      "  frame 1 com/acme/Shop.checkout(I)V ii=12 Shop.java CATCH_FRAME",
      "    this = com/acme/Order{id=77, "
      "customer=com/acme/Customer{name=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}, "
      "card=<redacted>, lines=<absent 2>} (slot 0)",
      "    n = 42 (slot 1)",
      "    ratio = 0.5 (slot 2)",
      "    flag = true (slot 3)",
      "    c = 'A' (slot 4)",
      "    names = [Ljava/lang/String;[5]{\"\\\"\\nA\"...(400 chars), null, ...} (slot 5)",
      "    empty = \"\" (slot 6)",
      "    secret = <redacted string> (slot 7)",
      "    items = java/util/ArrayList[3]{java/lang/Integer(5), null, ...} (slot 8)",
      "    none = null (slot 9)",
      "    deep = <absent 1> (slot 10)",
      "    broken = <unreadable> (slot 11)",
      "    <redacted local> (slot 12)",
      "    counts = java/util/HashMap[3]{\"bad\"=java/lang/Integer(5), \"\"=<absent 12>, ...} (slot 13)",
      "    tags = java/util/HashSet[1]{\"bad\"} (slot 14)",
      "    worker = com/acme/Worker{name=\"bad\", id=12} (slot 15)",
      "    mdc = java/lang/ThreadLocal(\"MDC\") (slot 16)",
      "    cache = java/util/concurrent/ConcurrentHashMap (slot 17)",
      "    unused = java/util/HashMap[0]{} (slot 18)",
  };
  // The whole list is compared, so the order of the lines, their indentation and their number are
  // all part of the expectation.
  EXPECT_EQ(HitPrinter::describe(sampleHit()), expected);
}

// Five nodes are just enough to reach the limit: nodes 0 to 3 are opened, and node 4 shows its
// class with "{...}" in place of its field. Without the limit the innermost part would read
// "N{next=null}". No object is met twice here, so the stop comes from depth alone and not from the
// handling of cycles seen in the sample hit.
TEST(HitPrinter, NestedObjectsStopAtTheDepthLimit) {
  // A chain of five nodes, each holding the next.
  std::string pool;
  for (int i = 0; i < 5; ++i) {
    // JSON allows no comma before the first element or after the last, so the separator goes in
    // front of each node but the first.
    if (i > 0) pool += ",";
    pool += R"({"class_name":"N","fields":[{"censored":false,"name":"next",)";
    // The + binds tighter than the conditional, so the number is added only to the OBJECT_REF
    // branch. Node 0 gets "value":1, node 3 gets "value":4, and node 4 ends the chain with a null
    // reference.
    pool += i < 4 ? R"("type":"OBJECT_REF","value":)" + std::to_string(i + 1)
                  : R"("type":"NULL_REF","value":"null")";
    // The index written here equals the node's position in the pool, and it is the number the node
    // before it refers to.
    pool += R"(}],"object_index":)" + std::to_string(i) + "}";
  }
  HitV5::PHitV5 hit;
  // An empty thread is enough for addFrame to work on. The hit has no header, so the expected
  // output starts directly with the frame.
  hit.mutable_public_metadata()->mutable_thread_list()->add_threads();
  addFrame(hit, "A", "m", "()V", 0, "A.kt", HitV5::REGULAR_FRAME);
  // A null string pool must be accepted, as nothing in this document refers to a string. The
  // document also has no extraData and no thread-local map, and the printer leaves those lines out
  // instead of printing an empty form. The single frame entry pairs with the frame added above,
  // and its local "head" refers to node 0, where the chain starts.
  hit.mutable_private_attachments()->mutable_hit_data()->set_hit_data(
      R"({"objectPool":[)" + pool +
      R"(],"stringPool":null,"threads":[{"stack":{"frames":[{"locals":[{"censored":false,"index":0,"name":"head","type":"OBJECT_REF","value":0}]}]},"thread_name":"t"}]})");
  EXPECT_EQ(HitPrinter::describe(hit),
            (std::vector<std::string>{"  frame 0 A.m()V ii=0 A.kt",
                                      "    head = N{next=N{next=N{next=N{next=N{...}}}}} (slot 0)"}));
}

// The metadata and the document are printed independently: losing one must not lose the other. The
// hits below are built from one another, so the order of the changes to them matters.
TEST(HitPrinter, AHitWithoutDocumentOrFramesPrintsWhatItHas) {
  HitV5::PHitV5 bare;
  // A default hit has no header, no threads and no document, and yields an empty list, not an
  // error or a placeholder line.
  EXPECT_TRUE(HitPrinter::describe(bare).empty());
  HitV5::PHitV5 broken = sampleHit();
  // Replaces the good document with text that does not parse. Compared with the full sample, the
  // exception's object, the thread-local map and the locals are gone, while the header and both
  // frame lines stay as they were.
  broken.mutable_private_attachments()->mutable_hit_data()->set_hit_data("{not json");
  EXPECT_EQ(HitPrinter::describe(broken),
            (std::vector<std::string>{"  exception java/lang/IllegalStateException: bad (caught)",
                                      "  frame 0 java/lang/Thread.run()V ii=3 IRRELEVANT_FRAME",
                                      "  frame 1 com/acme/Shop.checkout(I)V ii=12 Shop.java CATCH_FRAME"}));
  // Frames the agent did not walk carry their place only, and whether
  // their class is banned.
  HitV5::PHitV5 placesOnly = broken;
  // placesOnly is a full copy, so the frames added through this pointer do not appear in broken,
  // which is used again at the end of the test.
  HitV5::PHitV5MetadataStack* stack =
      placesOnly.mutable_public_metadata()->mutable_thread_list()->mutable_threads(0)->mutable_stack();
  // Only the flag is set on these two frames, with no class or method name. True prints "(banned
  // class)" and false prints "(not described)". Both keep their place in the numbering, as frames
  // 2 and 3, so a reader can still see how deep the stack is.
  stack->add_frames()->set_is_banned(true);
  stack->add_frames()->set_is_banned(false);
  EXPECT_EQ(HitPrinter::describe(placesOnly),
            (std::vector<std::string>{"  exception java/lang/IllegalStateException: bad (caught)",
                                      "  frame 0 java/lang/Thread.run()V ii=3 IRRELEVANT_FRAME",
                                      "  frame 1 com/acme/Shop.checkout(I)V ii=12 Shop.java CATCH_FRAME",
                                      "  frame 2 (banned class)", "  frame 3 (not described)"}));
  // An exception that ended its thread says so.
  broken.mutable_public_metadata()->mutable_hit_header()->mutable_exception_header()->set_is_caught(false);
  // Only the first line is checked, because the flag changes nothing but the ending of the header
  // line.
  EXPECT_EQ(HitPrinter::describe(broken).front(),
            "  exception java/lang/IllegalStateException: bad (not caught)");
}

// Each hit kind's header, with the event's object from the document when it
// has one.
TEST(HitPrinter, PrintsTheHeaderOfEachHitKind) {
  // One document serves all the rows. Both extraData entries refer to string 0, units 111 and 107,
  // or "ok", so a row that prints an event object expects that text. The http error and breakpoint
  // rows expect their header alone, although the same entries are present. The empty thread list
  // keeps frame lines out of the result.
  const std::string document =
      R"({"extraData":{"throwable":{"type":"STRING_REF","value":0},"extra_context":{"type":"STRING_REF","value":0}},)"
      R"("objectPool":[],"stringPool":[{"actual_size":2,"bytes":[111,107],"censored":false,"recorded_size":2,)"
      R"("string_index":0}],"threads":[]})";
  // One hit kind: a label for failure messages, a function that fills the header, and the exact
  // lines expected from it.
  struct Row {
    const char* what;
    std::function<void(HitV5::PHitV5MetadataHeader&)> fill;
    std::vector<std::string> printed;
  };
  // The log level is printed without its enum prefix, so DIRI_LEVEL_WARN becomes "WARN". In the
  // custom event, the framework id and event name are joined as "fw/orders", and the extra context
  // size and the forced flag become the two bracketed parts at the end.
  const std::vector<Row> rows = {
      {"log event",
       [](HitV5::PHitV5MetadataHeader& h) {
         h.mutable_diri_header()->set_diri_error_message("Payment failed");
         h.mutable_diri_header()->set_diri_log_level(RecordingEvent::DIRI_LEVEL_WARN);
         h.mutable_diri_header()->set_diri_log_provider("logback");
       },
       {"  log event WARN (logback): Payment failed", "    \"ok\""}},
      {"custom event",
       [](HitV5::PHitV5MetadataHeader& h) {
         HitV5::PHitV5RovudaHeader* r = h.mutable_rovuda_header();
         r->set_rovuda_framework_id("fw");
         r->set_rovuda_client_id("shop");
         r->set_rovuda_event_name("orders");
         r->set_rovuda_message("late");
         r->set_rovuda_force_snapshot(true);
         r->set_rovuda_extra_context_size(2);
       },
       {"  custom event fw/orders client shop: late (extra context 2) (forced)", "    \"ok\""}},
      {"http error",
       [](HitV5::PHitV5MetadataHeader& h) {
         h.mutable_dozed_header()->set_dozed_status(503);
         h.mutable_dozed_header()->set_dozed_message("Service Unavailable");
       },
       {"  http error 503: Service Unavailable"}},
      {"breakpoint",
       [](HitV5::PHitV5MetadataHeader& h) {
         h.mutable_live_dbg_header()->set_breakpoint_id(17);
         h.mutable_live_dbg_header()->set_hit_count(3);
       },
       {"  breakpoint 17 hit 3"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new hit for each row, so that no header set by an earlier row is still there when the next
    // one is printed.
    HitV5::PHitV5 hit;
    // The mutable accessors create the metadata and header on the way, and the row then fills in
    // the part for its own kind. No event type is set, so the header line is chosen without it.
    r.fill(*hit.mutable_public_metadata()->mutable_hit_header());
    hit.mutable_private_attachments()->mutable_hit_data()->set_hit_data(document);
    EXPECT_EQ(HitPrinter::describe(hit), r.printed);
  }
}
