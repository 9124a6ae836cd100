/*
 * Sends frames through socket pairs and checks what comes out at the other end, first with the
 * plain send and read functions and then through PageLane on the main loop. Reading has three
 * outcomes that the tests keep apart: a frame, a fault with a text, or neither when the peer has
 * closed. Well-formed frames go through sendFrame, while malformed ones are built by hand from a
 * raw header and sent as bare datagrams, optionally with a memory file attached. Most tests send
 * and then read on one thread, so a frame has to fit into the socket before anyone reads it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/LaneFrame.h"
#include "base/PageLane.h"
#include "base/RunLoop.h"

namespace mavrel {
namespace {

using lane::Kind;

// The size is also the seed, so two calls with the same size give the same bytes; the PageLane
// test relies on this to rebuild its expected payload.
std::string randomBytes(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

// The header as it lies in a datagram: 4 + 1 + 1 + 2 + 8 = 16 bytes, with no padding between the
// fields. It must stay in step with the layout readFrame expects, or the malformed cases would
// fail for the wrong reason.
struct RawHeader {
  std::uint32_t size;
  std::uint8_t kind;
  std::uint8_t flags;
  std::uint16_t reserved;
  std::uint64_t id;
};

// The size is whatever the caller claims and is not checked against the bytes appended later,
// which lets a case lie about it. The id is fixed at 7.
std::string headerBytes(std::uint32_t size, std::uint8_t kind, std::uint8_t flags = 0,
                        std::uint16_t reserved = 0) {
  const RawHeader header{size, kind, flags, reserved, 7};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

FileDescriptor memfdWith(const std::string& bytes, bool sealed) {
  // Without MFD_ALLOW_SEALING the kernel refuses to add seals later. The seals go on after the
  // write, since F_SEAL_WRITE blocks further writing.
  FileDescriptor memory(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::write(memory.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (sealed) {
    ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  }
  return memory;
}

// What a peer that does not keep the lane's rules may write: any bytes, with or without a file.
void sendRaw(int socket, const std::string& bytes, int fd = -1) {
  ASSERT_TRUE(lane::sendDatagram(socket, bytes, fd));
}

TEST(LaneFrame, payloads_inline_and_shared_arrive_byte_for_byte) {
  auto ends = lane::makeLanePair();
  ASSERT_TRUE(ends);
  // The sizes cover the empty payload, both sides of the inline limit, and 1 MiB and 64 MiB, far
  // beyond it.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, lane::kMaxInlinePayload, lane::kMaxInlinePayload + 1,
        std::size_t{1} << 20, std::size_t{64} << 20}) {
    const std::string bytes = randomBytes(size);
    // The size doubles as the id, so a mixed-up frame would show in the id as well as in the
    // bytes.
    ASSERT_TRUE(lane::sendFrame(ends->first.get(), Kind::Batch, size, bytes)) << size;
    auto outcome = lane::readFrame(ends->second.get());
    ASSERT_TRUE(outcome.frame) << size << ": " << outcome.fault;
    EXPECT_EQ(outcome.frame->kind, Kind::Batch);
    EXPECT_EQ(outcome.frame->id, size);
    EXPECT_TRUE(outcome.frame->bytes() == bytes) << size;

    // The same payload written from parts, an empty one among them, arrives joined.
    const std::string_view view(bytes);
    // The cut is at a third of the size: for size 1 that is 0, so the first part is empty as well
    // as the middle one.
    ASSERT_TRUE(lane::sendFrame(ends->first.get(), Kind::Batch, size,
                                {view.substr(0, size / 3), {}, view.substr(size / 3)}))
        << size;
    outcome = lane::readFrame(ends->second.get());
    ASSERT_TRUE(outcome.frame) << size << ": " << outcome.fault;
    EXPECT_TRUE(outcome.frame->bytes() == bytes) << size;
  }
  EXPECT_FALSE(lane::frameWaiting(ends->second.get()));
}

TEST(LaneFrame, a_frame_that_breaks_the_rules_is_a_fault_and_never_a_frame) {
  const std::string fiveBytes = "12345";
  struct Case {
    const char* name;
    std::string bytes;
    bool attachFile = false;
    bool sealed = true;
    std::string fileBytes = {};
  };
  // Flag 1 marks a payload in an attached file. The size cases sit one off the truth where they
  // can: 6 or 4 claimed for five bytes, inline or in the file. The file cases change one thing
  // each, such as the missing seals.
  const std::vector<Case> cases = {
      {"shorter than a header", "abc"},
      {"unknown kind", headerBytes(0, 99)},
      {"reserved bits set", headerBytes(0, 1, 0, 1)},
      {"unknown flag", headerBytes(0, 1, 2)},
      {"size beyond what arrived", headerBytes(6, 1) + fiveBytes},
      {"size short of what arrived", headerBytes(4, 1) + fiveBytes},
      {"size over the limit", headerBytes(0xffffffff, 1, 1)},
      {"shared without a file", headerBytes(5, 1, 1)},
      {"inline with a file", headerBytes(5, 1) + fiveBytes, true, true, fiveBytes},
      {"shared file not sealed", headerBytes(5, 1, 1), true, false, fiveBytes},
      {"shared file of another size", headerBytes(4, 1, 1), true, true, fiveBytes},
      {"longer than a datagram may be",
       headerBytes(lane::kMaxInlinePayload + 1, 1) + std::string(lane::kMaxInlinePayload + 1, 'x')},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case keeps a datagram or a fault of one from reaching the next.
    auto ends = lane::makeLanePair();
    ASSERT_TRUE(ends);
    const FileDescriptor file = c.attachFile ? memfdWith(c.fileBytes, c.sealed) : FileDescriptor();
    sendRaw(ends->first.get(), c.bytes, file.get());
    const auto outcome = lane::readFrame(ends->second.get());
    EXPECT_FALSE(outcome.frame) << c.name;
    // The text matters: no frame with an empty fault would mean a closed peer.
    EXPECT_FALSE(outcome.fault.empty()) << c.name;
  }
}

TEST(LaneFrame, packed_texts_come_back_and_a_length_past_the_end_is_refused) {
  const std::vector<std::string> texts = {"", "one", std::string(1000, 'x'), ""};
  const auto packed = lane::packTexts(texts);
  const auto back = lane::unpackTexts(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::string>(back->begin(), back->end()), texts);
  EXPECT_TRUE(lane::unpackTexts(""));
  // The last cut leaves a single byte. Cutting everything is left out, because an empty input is
  // valid, as checked above.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{9}, packed.size() - 1}) {
    EXPECT_FALSE(lane::unpackTexts(std::string_view(packed).substr(0, packed.size() - cut))) << cut;
  }
}

TEST(LaneFrame, a_closed_peer_ends_the_lane_without_a_fault) {
  auto ends = lane::makeLanePair();
  ASSERT_TRUE(ends);
  // Assigning an empty descriptor closes this end.
  ends->first = FileDescriptor();
  const auto outcome = lane::readFrame(ends->second.get());
  EXPECT_FALSE(outcome.frame);
  EXPECT_TRUE(outcome.fault.empty());
  EXPECT_FALSE(lane::sendFrame(ends->second.get(), Kind::Answer, 1, "late"));
}

TEST(PageLane, frames_reach_the_main_thread_in_order_and_a_malformed_one_closes_the_lane) {
  RunLoop& loop = RunLoop::main();
  auto ends = lane::makeLanePair();
  ASSERT_TRUE(ends);
  // Only the first end moves into the PageLane; the second stays owned by ends, which must outlive
  // this plain number.
  const int peer = ends->second.get();
  std::vector<std::string> seen;
  std::optional<std::string> closed;
  // The callbacks write to seen and closed by reference, so both are declared before the lane and
  // outlive it.
  PageLane pageLane(std::move(ends->first), {[&](lane::Frame frame) {
                                               EXPECT_TRUE(RunLoop::main().isMainThread());
                                               seen.emplace_back(frame.bytes());
                                             },
                                             [&](std::string fault) {
                                               EXPECT_TRUE(RunLoop::main().isMainThread());
                                               closed = std::move(fault);
                                             }});
  ASSERT_TRUE(lane::sendFrame(peer, Kind::Batch, 0, "first"));
  ASSERT_TRUE(lane::sendFrame(peer, Kind::Batch, 0, randomBytes(100000)));
  // The header claims 1000 bytes but five follow, which gives the fault about the size expected
  // below.
  sendRaw(peer, headerBytes(1000, 1) + "short");
  ASSERT_TRUE(lane::sendFrame(peer, Kind::Batch, 0, "after the fault"));
  // The callbacks run while this drives the main loop. The lane reports its closing after the
  // frames before it, so both are in seen by then, and the one sent after the fault must not be.
  ASSERT_TRUE(loop.runUntil([&] { return closed.has_value(); }, std::chrono::seconds(30)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(seen[1], randomBytes(100000));
  EXPECT_NE(closed->find("size"), std::string::npos) << *closed;

  // The fault ends what the lane takes in; sending to the peer still works afterwards.
  ASSERT_TRUE(pageLane.send(Kind::Evaluate, 3, "to the page"));
  const auto outcome = lane::readFrame(peer);
  ASSERT_TRUE(outcome.frame) << outcome.fault;
  EXPECT_EQ(outcome.frame->bytes(), "to the page");
}

}  // namespace
}  // namespace mavrel
