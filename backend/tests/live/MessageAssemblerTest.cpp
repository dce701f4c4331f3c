/*
 * Feeds WebSocket frames one at a time to an assembler and checks the step it reports for each,
 * together with the whole texts that come out. A table covers joining, control frames between
 * fragments, the size limit and protocol errors. A second test follows the room left while a
 * message grows. Frames go in as a flags value and a payload, and the text is fetched with take
 * after add.
 */
#include "live/MessageAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorell::hushwarden {
namespace {

using Step = MessageAssembler::Step;

// The final-fragment bit of a WebSocket frame header; it is combined with one opcode from the next
// line. A frame without it, such as plain kText, leaves its message open.
constexpr int kFin = 0x80;
constexpr int kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

struct Frame {
    int flags;
    std::string payload;
};

struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<Step> steps;         // the step after each frame
    std::vector<std::string> texts;  // whole text messages, in order
};

TEST(MessageAssembler, FramesToMessages) {
    // A limit of 8 bytes keeps the boundary cases small.
    const Case cases[] = {
        {"single text", {{kFin | kText, "hello"}}, {Step::Text}, {"hello"}},
        {"empty text", {{kFin | kText, ""}}, {Step::Text}, {""}},
        {"fragments with a ping between",
         {{kText, "he"}, {kFin | kPing, "p"}, {kCont, "ll"}, {kFin | kCont, "o"}},
         {Step::Incomplete, Step::Ping, Step::Incomplete, Step::Text},
         {"hello"}},
        {"two messages in a row",
         {{kText, "a"}, {kFin | kCont, "b"}, {kFin | kText, "c"}},
         {Step::Incomplete, Step::Text, Step::Text},
         {"ab", "c"}},
        {"binary, pong and close are not texts",
         {{kFin | kBinary, "x"}, {kFin | kPong, ""}, {kFin | kClose, ""}},
         {Step::Binary, Step::Pong, Step::Close},
         {}},
        {"exactly the limit over fragments",
         {{kText, "1234"}, {kFin | kCont, "5678"}},
         {Step::Incomplete, Step::Text},
         {"12345678"}},
        {"one byte over the limit over fragments",
         {{kText, "1234"}, {kCont, "5678"}, {kFin | kCont, "9"}},
         {Step::Incomplete, Step::Incomplete, Step::TooBig},
         {}},
        {"one frame over the limit", {{kFin | kText, "123456789"}}, {Step::TooBig}, {}},
        {"continuation without a first frame", {{kFin | kCont, "x"}}, {Step::ProtocolError}, {}},
        {"new message inside a message",
         {{kText, "a"}, {kFin | kText, "b"}},
         {Step::Incomplete, Step::ProtocolError},
         {}},
        {"fragmented ping", {{kPing, "p"}}, {Step::ProtocolError}, {}},
        {"reserved bit", {{kFin | 0x40 | kText, "x"}}, {Step::ProtocolError}, {}},
        {"unknown opcode", {{kFin | 0x3, "x"}}, {Step::ProtocolError}, {}},
        {"nothing after a failure",
         {{kFin | kCont, "x"}, {kFin | kText, "ok"}},
         {Step::ProtocolError, Step::ProtocolError},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new assembler for each case, because a protocol error is lasting: after one, even a
        // correct text gets ProtocolError again.
        MessageAssembler assembler(8);
        std::vector<std::string> texts;
        // The loop indexes steps by frame, so a case with too few steps has to stop here.
        ASSERT_EQ(c.frames.size(), c.steps.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const auto& f = c.frames[i];
            const Step step = assembler.add(f.flags, f.payload.data(), f.payload.size());
            EXPECT_EQ(step, c.steps[i]) << "frame " << i;
            // Called after every frame, not just after a whole text. The fragment cases thereby
            // also show that taking early loses nothing: "he" is still held when "ll" and "o"
            // arrive, and 4 + 4 + 1 bytes still exceed the limit of 8.
            const std::string taken = assembler.take();
            if (step == Step::Text) texts.push_back(taken);
        }
        EXPECT_EQ(texts, c.texts);
    }
}

// With 150 of 200 bytes used, 50 remain, but the room reported does not drop below the 125 bytes a
// control frame may carry. Otherwise a ping in the middle of a long message could not be received.
TEST(MessageAssembler, RoomLeftShrinksWithTheMessageButLetsControlFramesThrough) {
    MessageAssembler assembler(200);
    EXPECT_EQ(assembler.roomLeft(), 200u);
    const std::string part(150, 'a');
    EXPECT_EQ(assembler.add(kText, part.data(), part.size()), Step::Incomplete);
    EXPECT_EQ(assembler.roomLeft(), MessageAssembler::kMaxControlBytes);  // 50 < 125
    EXPECT_EQ(assembler.add(kFin | kPing, "p", 1), Step::Ping);
}

}  // namespace
}  // namespace vantorell::hushwarden
