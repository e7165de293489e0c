/*
 * Checks a status block of 32-bit words through which a result is published and a new pass count
 * can be requested. Each publish advances a sequence number, and a request is served when it
 * carries the published number plus one. Servicing goes through a control made of callbacks,
 * played here by Passes, and writes back a status and, for an accepted or already met request, the
 * acknowledged sequence.
 */
#include "host/diagnostics/video_status_block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qvn;

// The live pass count and a setter that applies, defers or refuses as told.
struct Passes {
  int32_t live = 2;
  int32_t setter_result = 0;  // 0 applies the count
  int calls = 0;
  PassCountControl Control() {
    PassCountControl c{};
    // The callbacks find their object through this pointer, so the control must not outlive the
    // Passes it came from.
    c.context = this;
    c.live_passes = [](void* p) { return static_cast<Passes*>(p)->live; };
    c.set_passes = [](void* p, int32_t n) {
      Passes& s = *static_cast<Passes*>(p);
      // Counted before the range check, so the tests can tell a request refused before the setter
      // from one the setter refused.
      ++s.calls;
      if (n < 1 || n > 30) return 3;
      if (s.setter_result == 0) s.live = n;
      return s.setter_result;
    };
    return c;
  }
};

TEST(VideoStatusBlock, InitialisedLayout) {
  uint32_t words[kVideoStatusWords];
  // Filled with a nonzero pattern, so a word that the initialisation leaves out fails the zero
  // checks.
  std::memset(words, 0xAB, sizeof words);
  InitializeVideoStatusBlock(words, 4242, 40);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);
  EXPECT_EQ(std::memcmp(bytes, "QVVS", 4), 0);
  EXPECT_EQ(words[kVsVersion], 2u);
  EXPECT_EQ(words[kVsProcessId], 4242u);
  EXPECT_EQ(words[kVsSize], 64u);
  EXPECT_EQ(words[kVsState], 1u);
  // 40 lies above the limit of 30 passes, so 30 is stored.
  EXPECT_EQ(words[kVsPassCountRequest], 30u) << "the live count is clamped";
  for (uint32_t i = kVsPublishSequence; i < kVideoStatusWords; ++i) {
    if (i != kVsPassCountRequest) {
      EXPECT_EQ(words[i], 0u) << i;
    }
  }
}

TEST(VideoStatusBlock, RequestProtocol) {
  // Statuses: 0 applied, 1 already at that count, 2 deferred, 3 refused. Only 0 and 1 acknowledge
  // the sequence. A count outside 1..30, a wrong sequence or an equal count never reaches the
  // setter. The plus one wraps: after 0xFFFFFFFF a request numbered 0 is due, while 0 against a
  // published 0 means nothing is pending.
  const struct {
    const char* name;
    uint32_t published, request_sequence, request;
    int32_t setter_result;
    int32_t status;     // -1: nothing pending, the status word untouched
    uint32_t acknowledged;
    int32_t live_after;
    int setter_calls;
  } cases[] = {
      {"accepted", 6, 7, 4, 0, 0, 7, 4, 1},
      {"equal to the live count", 6, 7, 2, 0, 1, 7, 2, 0},
      {"out of range above", 6, 7, 31, 0, 3, 0, 2, 0},
      {"out of range zero", 6, 7, 0, 0, 3, 0, 2, 0},
      {"a huge value from the feeder", 6, 7, 0xFFFFFFFFu, 0, 3, 0, 2, 0},
      {"deferred", 6, 7, 4, 2, 2, 0, 2, 1},
      {"refused by the setter", 6, 7, 4, 3, 3, 0, 2, 1},
      {"stale sequence", 6, 6, 4, 0, 3, 0, 2, 0},
      {"sequence ahead", 6, 9, 4, 0, 3, 0, 2, 0},
      {"nothing pending", 0, 0, 4, 0, -1, 0, 2, 0},
      {"a request before the first publish", 0, 1, 5, 0, 0, 1, 5, 1},
      {"the sequence wraps", 0xFFFFFFFFu, 0, 3, 0, 0, 0, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t words[kVideoStatusWords];
    InitializeVideoStatusBlock(words, 1, 2);
    words[kVsPublishSequence] = c.published;
    words[kVsRequestSequence] = c.request_sequence;
    words[kVsPassCountRequest] = c.request;
    // 77 is none of the statuses, so an untouched word can be told from a written one.
    words[kVsRequestStatus] = 77;
    Passes passes;
    passes.setter_result = c.setter_result;
    EXPECT_EQ(ServicePassCountRequestOn(words, passes.Control()), c.status);
    EXPECT_EQ(words[kVsRequestStatus], c.status < 0 ? 77u : static_cast<uint32_t>(c.status));
    EXPECT_EQ(words[kVsAcknowledgedSequence], c.acknowledged);
    EXPECT_EQ(passes.live, c.live_after);
    EXPECT_EQ(passes.calls, c.setter_calls);
  }
}

TEST(VideoStatusBlock, AfterTheNextPublishTheServedRequestReadsStale) {
  uint32_t words[kVideoStatusWords];
  InitializeVideoStatusBlock(words, 1, 2);
  PublishVideoStatusResultOn(words, 2, 2, 1, 0);
  words[kVsPassCountRequest] = 4;
  // The first publish made the sequence 1, so this request carries 2.
  words[kVsRequestSequence] = words[kVsPublishSequence] + 1;
  Passes passes;
  EXPECT_EQ(ServicePassCountRequestOn(words, passes.Control()), 0);
  EXPECT_EQ(words[kVsAcknowledgedSequence], 2u);
  // This publish raises the sequence to 2, the number the served request still carries. It is no
  // longer one ahead, so it is refused and the setter is not called twice.
  PublishVideoStatusResultOn(words, passes.live, passes.live, 1, 0);
  EXPECT_EQ(ServicePassCountRequestOn(words, passes.Control()), 3);
  EXPECT_EQ(words[kVsAcknowledgedSequence], 2u) << "the acknowledged sequence keeps its value";
  EXPECT_EQ(passes.calls, 1);
}

// Success needs all requested passes completed, a good NGX result and a decode result of 0. The
// completed count is stored clamped to 1..requested: 9 of 3 is stored as 3 and succeeds, while 0
// of 2 is stored as 1 and still counts as a failure.
TEST(VideoStatusBlock, SuccessAndFailureCounting) {
  const struct {
    int32_t requested, completed, ngx, decode;
    bool success;
    uint32_t completed_stored;
  } cases[] = {
      {3, 3, 1, 0, true, 3},  {3, 2, 1, 0, false, 2}, {3, 3, static_cast<int32_t>(0xBAD00005u), 0, false, 3},
      {3, 3, 1, -1, false, 3}, {3, 9, 1, 0, true, 3},  {2, 0, 1, 0, false, 1},
  };
  uint32_t words[kVideoStatusWords];
  InitializeVideoStatusBlock(words, 1, 3);
  uint32_t successes = 0, failures = 0;
  // The block is not initialised again between cases, so the two counts add up and each publish
  // may raise just one of them.
  for (const auto& c : cases) {
    PublishVideoStatusResultOn(words, c.requested, c.completed, c.ngx, c.decode);
    (c.success ? successes : failures) += 1;
    EXPECT_EQ(words[kVsSuccessCount], successes);
    EXPECT_EQ(words[kVsFailureCount], failures);
    EXPECT_EQ(words[kVsCompletedPasses], c.completed_stored);
    EXPECT_EQ(words[kVsRequestedPasses], static_cast<uint32_t>(c.requested));
    // The words are unsigned; the cast shows that a negative result comes back with the same bits.
    EXPECT_EQ(static_cast<int32_t>(words[kVsNgxResult]), c.ngx);
    EXPECT_EQ(static_cast<int32_t>(words[kVsDecodeResult]), c.decode);
  }
  // Failures advance the sequence too: six publishes from 0 give 6.
  EXPECT_EQ(words[kVsPublishSequence], 6u);
}

}  // namespace
