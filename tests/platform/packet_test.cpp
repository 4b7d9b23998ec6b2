#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/decoder_process.h"

namespace {

// Waiting for the helper's answer first asks without sleeping for a while and then sleeps in
// the socket; either way the answer, the end of the peer and the time limit must come out as
// a plain wait gives them.
TEST(PacketWait, AskingFirstGivesWhatAPlainWaitGives)
{
    enum class TPeer { AnswersAtOnce, AnswersAfterTheAsking, Closes, IsSilent };
    const struct {
        const char *Name;
        TPeer Peer;
        int AskFirstUs;
        TPacketResult Expected;
    } cases[] = {
        {"an answer already waiting", TPeer::AnswersAtOnce, 300, TPacketResult::Received},
        {"an answer after the asking is over", TPeer::AnswersAfterTheAsking, 300, TPacketResult::Received},
        {"an answer without asking", TPeer::AnswersAfterTheAsking, 0, TPacketResult::Received},
        {"a peer that has gone", TPeer::Closes, 300, TPacketResult::Closed},
        {"a peer that never answers", TPeer::IsSilent, 300, TPacketResult::TimedOut},
    };
    constexpr int kLimitMs = 200;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const char message[] = "answer";
        std::thread peer;
        if (c.Peer == TPeer::AnswersAtOnce)
            ASSERT_TRUE(SendPacket(pair[1], message, sizeof message));
        else if (c.Peer == TPeer::AnswersAfterTheAsking)
            peer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                SendPacket(pair[1], message, sizeof message);
            });
        else if (c.Peer == TPeer::Closes)
            ::close(pair[1]);

        char received[32] = {};
        size_t length = 0;
        int socketLimitMs = -1;
        double asked = 0;
        const auto start = std::chrono::steady_clock::now();
        const TPacketResult result = ReceivePacketWithin(pair[0], received, sizeof received, length, kLimitMs,
                                                         socketLimitMs, c.AskFirstUs, &asked);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (peer.joinable())
            peer.join();

        EXPECT_EQ(result, c.Expected);
        if (c.Expected == TPacketResult::Received) {
            EXPECT_EQ(length, sizeof message);
            EXPECT_STREQ(received, message);
        }
        if (c.Expected == TPacketResult::TimedOut) {
            EXPECT_GE(waited, kLimitMs * 1e-3 * 0.9);
            EXPECT_LT(waited, 10.0);
        }
        // The asking is counted, never longer than it was allowed to go on (bar a late clock
        // reading), and only when there was asking at all.
        if (c.AskFirstUs == 0) {
            EXPECT_EQ(asked, 0);
        } else {
            EXPECT_LE(asked, c.AskFirstUs * 1e-6 + 0.05);
        }
        if (c.Peer == TPeer::AnswersAfterTheAsking && c.AskFirstUs > 0)
            EXPECT_GE(asked, c.AskFirstUs * 1e-6);
        ::close(pair[0]);
        if (c.Peer != TPeer::Closes)
            ::close(pair[1]);
    }
}

} // namespace
