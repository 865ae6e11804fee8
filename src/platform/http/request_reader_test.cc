/*
 * Feeds raw HTTP/1 byte streams straight into a RequestReader, with no socket, and checks the
 * requests that come out, the fail statuses and the bytes held of a BodyBudget. The table tests
 * send whole streams through a helper that drives Append, Next and Take in the order a connection
 * would. The budget tests call the reader step by step instead, since the amount held after each
 * step is what they check. Charges live in readers and in taken requests, so each budget is
 * declared before whatever charges it and goes last.
 */
#include "platform/http/request_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http::internal {
namespace {

// What one stream produced: requests completed before a fault stay in the list, and each still
// owns the charge of its body.
struct Outcome {
  std::vector<ReadRequest> requests;
  // Zero is a real fail status (no answer to send), so the absence of a fault needs a value of its
  // own.
  int failStatus = -1;  // -1: no fault
};

// Feeds `stream` in pieces of `piece` bytes and takes whatever comes out.
Outcome feed(std::string_view stream, std::size_t piece, ReaderLimits limits = {}) {
  RequestReader reader(std::move(limits));
  Outcome out;
  // A fault sets failStatus to zero or more, which ends the feeding. End of input is never
  // signalled, so a stream cut short gives -1 and no request for its last part.
  for (std::size_t at = 0; at < stream.size() && out.failStatus < 0; at += piece) {
    reader.Append(stream.substr(at, piece));
    // One piece can complete several pipelined requests, so the reader is asked until it needs
    // more bytes or has failed.
    for (;;) {
      const auto step = reader.Next();
      if (step == RequestReader::Step::kRequest) {
        // Take drops the finished parser; without it Next would keep answering kRequest for the
        // same request.
        out.requests.push_back(reader.Take());
        continue;
      }
      if (step == RequestReader::Step::kFailed) out.failStatus = reader.FailStatus();
      // After kHead the body may already be waiting in the reader, so Next is called again before
      // more bytes are fed.
      if (step != RequestReader::Step::kHead) break;
    }
  }
  return out;
}

TEST(RequestReader, PipelinedRequestsComeOutWholeHoweverTheBytesAreSplit) {
  // Origin form, absolute form with a chunked body and a trailer, then HTTP/1.0, which passes
  // without a Host field.
  const std::string stream =
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nCookie: k=v\r\n\r\n"
      "POST http://h/b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
      "PUT /c HTTP/1.0\r\nContent-Length: 2\r\n\r\nxy";
  // Pieces of one byte split the stream at every position, inside line ends and chunk sizes too;
  // the last size delivers all three requests in a single Append.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    const Outcome out = feed(stream, piece);
    EXPECT_EQ(out.failStatus, -1);
    ASSERT_EQ(out.requests.size(), 3u);
    const Request& a = out.requests[0].request;
    EXPECT_EQ(a.path, "/a");
    EXPECT_EQ(a.rawQuery, "x=1");
    EXPECT_EQ(a.CookieValue("k"), "v");
    EXPECT_TRUE(out.requests[0].keepAlive);
    const Request& b = out.requests[1].request;
    EXPECT_EQ(b.path, "/b");
    EXPECT_EQ(b.body, "abc");
    EXPECT_FALSE(b.headers.Has("X-Trailer"));  // trailers never join the head
    EXPECT_EQ(out.requests[2].request.body, "xy");
    EXPECT_TRUE(out.requests[2].http10);
    // HTTP/1.0 closes after the answer unless the client asks for keep-alive, and this head does
    // not.
    EXPECT_FALSE(out.requests[2].keepAlive);
  }
}

TEST(RequestReader, FaultsGiveTheirAnswer) {
  // The head limit is 256 bytes and the body limit 16. A Content-Length of 17 is one byte over,
  // and so is the chunk size line "11", which is hexadecimal for 17.
  const ReaderLimits small{256, 16};
  struct Case {
    const char* name;
    std::string stream;
    int status;
  };
  // The HTTP/2.0 and HTTP/0.9 rows have no Host and still give 505, because the version stops the
  // parser before admit() looks at Host. "GET / x HTTP/2.0" gives 400: the line is split at its
  // first and last space, which leaves the target "/ x" with a space inside.
  const Case cases[] = {
      {"one field over the head limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431},
      {"a body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", 413},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n", 413},
      {"a gzip transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"the asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"an absolute form without a scheme", "GET ://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"an unknown expectation", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n", 417},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/0.9", "GET /a?b HTTP/0.9\r\n\r\n", 505},
      {"a version of two digits", "GET / HTTP/10.1\r\n\r\n", 400},
      {"a version with a letter", "GET / HTTP/1.x\r\n\r\n", 400},
      {"a lower-case protocol name", "GET / http/1.1\r\n\r\n", 400},
      {"a bad method with a refused version", "G(T / HTTP/2.0\r\n\r\n", 400},
      {"a space too many", "GET / x HTTP/2.0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.stream, 5, small).failStatus, c.status);
  }
}

TEST(RequestReader, AHeadWithABodyToComeIsReportedOnceAndAnEndMidRequestHasNoAnswer) {
  RequestReader reader;
  reader.Append("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(reader.Next(), RequestReader::Step::kHead);
  EXPECT_TRUE(reader.ExpectsContinue());
  // The head is reported once, so with no body bytes waiting the same reader now just asks for
  // more.
  EXPECT_EQ(reader.Next(), RequestReader::Step::kNeedMore);
  reader.Append("ab");
  EXPECT_EQ(reader.Next(), RequestReader::Step::kNeedMore);
  // The first body byte ends the wait for "100 Continue", even though two of the four bytes are
  // still to come.
  EXPECT_FALSE(reader.ExpectsContinue());
  // This count lives in the parser, which EndOfInput discards, so it has to be read before that
  // call.
  EXPECT_EQ(reader.BodyReceived(), 2u);
  reader.EndOfInput();
  EXPECT_EQ(reader.Next(), RequestReader::Step::kFailed);
  EXPECT_EQ(reader.FailStatus(), 0);
  EXPECT_FALSE(reader.Started());
}

// Builds the head alone; callers append as many body bytes as the case needs, or none.
std::string post(std::size_t length) {
  return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// The size line is hexadecimal: 3000 becomes "bb8". No closing zero chunk is added, so a body
// built only from these stays unfinished.
std::string chunk(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'c') + "\r\n";
}

TEST(RequestReader, BodiesHoldTheSharedBudgetUntilTheirRequestOrReaderGoes) {
  BodyBudget budget(16384);
  // Without a bodyLimitFor function bodies count as vouched, so a declared length is charged whole
  // when its head is admitted.
  const ReaderLimits limits{1024, 16384, &budget, kUnchargedInputBytes, nullptr};
  auto a = std::make_unique<RequestReader>(limits);
  a->Append(post(10000));
  ASSERT_EQ(a->Next(), RequestReader::Step::kHead);
  EXPECT_EQ(budget.InUse(), 10000u);  // a declared length is held before it arrives

  RequestReader b(limits);
  b.Append(post(8000));
  // Of 16384 bytes 10000 are held, which leaves 6384, too few for 8000. The refusal comes from the
  // head, with no kHead before it.
  ASSERT_EQ(b.Next(), RequestReader::Step::kFailed);
  EXPECT_EQ(b.FailStatus(), 503);

  // A chunked body is held as its buffer doubles, and refused once the budget has no room.
  RequestReader c(limits);
  c.Append(kChunkedHead + chunk(3000));
  EXPECT_EQ(c.Next(), RequestReader::Step::kHead);
  EXPECT_EQ(c.Next(), RequestReader::Step::kNeedMore);
  // The 3000 bytes fit the first body buffer of 4096, and the charge is for the buffer, not for
  // the bytes in it.
  EXPECT_EQ(budget.InUse(), 10000u + 4096u);
  c.Append(chunk(3000));
  // The body now needs 6000 bytes, so its buffer would double to 8192. That is 4096 more than it
  // holds, and only 16384 - 14096 = 2288 are left.
  ASSERT_EQ(c.Next(), RequestReader::Step::kFailed);
  EXPECT_EQ(c.FailStatus(), 503);
  // Failing discards the parser, and its charge goes back to the budget with it.
  EXPECT_EQ(budget.InUse(), 10000u);

  // The request keeps its charge while it is answered; then it is free for the next body.
  a->Append(std::string(10000, 'x'));
  ASSERT_EQ(a->Next(), RequestReader::Step::kRequest);
  {
    // Take moves the charge into the returned request, so the budget is freed when this scope ends
    // and not when Take returns.
    const ReadRequest done = a->Take();
    EXPECT_EQ(done.request.body.size(), 10000u);
    EXPECT_EQ(budget.InUse(), 10000u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  // 16000 bytes fit only because the first request has returned its 10000.
  a->Append(post(16000) + "abc");
  ASSERT_EQ(a->Next(), RequestReader::Step::kHead);
  EXPECT_EQ(budget.InUse(), 16000u);
  a.reset();  // the connection ends mid-body
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(RequestReader, AHeadWaitingToBeParsedIsChargedBeyondItsFreeRoom) {
  BodyBudget budget(100 << 10);
  const ReaderLimits limits{1 << 20, 16384, &budget, kUnchargedInputBytes, nullptr};
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";

  // A large head holds the budget while it waits, and gives it back once taken.
  RequestReader large(limits);
  // The input is 32 + 81920 = 81952 bytes. The first 65536 are free, so 16416 are charged while
  // the head is incomplete.
  large.Append(start + std::string(80 << 10, 'a'));
  EXPECT_GT(budget.InUse(), 0u);
  // Should these four bytes outgrow the buffer, it doubles to 163904 bytes, of which 98368 are
  // charged, still within the budget of 102400.
  large.Append("\r\n\r\n");
  ASSERT_EQ(large.Next(), RequestReader::Step::kRequest);
  EXPECT_EQ(large.Take().request.headers.Get("X-Big").size(), std::size_t{80 << 10});
  // The Next call that parsed the head emptied the input and released its charge, and a GET
  // without a body adds none.
  EXPECT_EQ(budget.InUse(), 0u);

  // One that needs more room than the budget has is refused, and holds nothing after.
  RequestReader huge(limits);
  huge.Append(start);
  RequestReader::Step step = RequestReader::Step::kNeedMore;
  // Twenty rounds would bring 327680 bytes, 262144 of them beyond the free room, so the budget
  // must refuse before the loop runs out.
  for (int i = 0; i < 20 && step == RequestReader::Step::kNeedMore; ++i) {
    // Append reports nothing itself when the budget refuses; it drops the bytes, and the following
    // Next fails with 503.
    huge.Append(std::string(16 << 10, 'a'));
    step = huge.Next();
  }
  ASSERT_EQ(step, RequestReader::Step::kFailed);
  EXPECT_EQ(huge.FailStatus(), 503);
  EXPECT_EQ(budget.InUse(), 0u);

  // An ordinary head takes nothing from it: a full budget keeps no plain request out.
  BodyBudget::Charge all(&budget);
  ASSERT_TRUE(all.GrowTo(budget.Bytes()));
  RequestReader plain(limits);
  plain.Append(start + "1\r\nCookie: " + std::string(2000, 'c') + "\r\n\r\n");
  // About 2 KB stays within the uncharged room, so the input never asks the full budget for
  // anything.
  EXPECT_EQ(plain.Next(), RequestReader::Step::kRequest);
}

// Anonymous bodies (here: those without "X-Vouched") against a budget of 1 MB whose anonymous
// part is 256 KB and an address's share 32 KB.
ReaderLimits sharedLimits(BodyBudget& budget) {
  ReaderLimits limits{kMaxHeadBytes, 1 << 20, &budget, kUnchargedInputBytes, nullptr};
  limits.bodyLimitFor = [](const Request& head) {
    // The anonymous limit of 64 KB lies above the 32 KB share, so the share is what caps an
    // anonymous body in these tests.
    return head.headers.Has("X-Vouched") ? BodyAllowance{1 << 20, false}
                                         : BodyAllowance{64 << 10, true};
  };
  return limits;
}
AddressKey address(std::uint8_t n) {
  // Keys differ only in their last byte, so each number is an address of its own.
  AddressKey key{};
  key[15] = n;
  return key;
}
std::string vouched(std::size_t length) {
  return "POST / HTTP/1.1\r\nHost: h\r\nX-Vouched: 1\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST(RequestReader, AnAnonymousBodyIsAdmittedOnlyWhereItCouldFitAndHoldsNothingAhead) {
  struct Held {
    bool anonymous;
    std::uint8_t address;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Held> before;
    std::string head;     // from address 1
    int status;           // -1: admitted, its body to come
    std::size_t charged;  // what admitting it took
  };
  const Held full2{true, 2, 32 << 10};
  // Addresses 2 to 9 holding 32 KB each, the last `short` less: the anonymous part, all but that.
  auto othersHolding = [](std::size_t missing) {
    std::vector<Held> held;
    // Eight addresses at 32 KB make up the whole anonymous part of 256 KB.
    for (std::uint8_t a = 2; a <= 9; ++a) held.push_back({true, a, 32 << 10});
    held.back().bytes -= missing;
    return held;
  };
  // A 413 means the body could never fit: 32 KB and one byte is over the share even when nothing
  // is held. A 503 means it does not fit now: 10 KB held and 30 KB declared make 40 KB against a
  // share of 32 KB, and 1000 KB of vouched bytes leave 24 KB of the budget for a body of 30 KB.
  const Case cases[] = {
      {"a declared length within the address's share", {}, post(30 << 10), -1, 0},
      {"one over the most the share could ever hold", {}, post((32 << 10) + 1), 413, 0},
      {"one the address has no room left for", {{true, 1, 10 << 10}}, post(30 << 10), 503, 0},
      {"the same beside another address's bytes", {full2}, post(30 << 10), -1, 0},
      {"a fresh address past a part all but full: the reserve", othersHolding(2 << 10),
       post(4 << 10), -1, 0},
      {"an address holding bytes past a part all but full",
       [&] {
         auto held = othersHolding(2 << 10);
         held.push_back({true, 1, 1 << 10});
         return held;
       }(),
       post(4 << 10), 503, 0},
      {"the whole budget full of vouched bytes", {{false, 0, 1000 << 10}}, post(30 << 10), 503, 0},
      {"a chunked body, charged only as its chunks come", {}, kChunkedHead, -1, 0},
      {"a vouched body beside a full anonymous part", othersHolding(0), vouched(700 << 10), -1,
       700 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(1 << 20, {256 << 10, 32 << 10});
    std::vector<BodyBudget::Charge> held;
    for (const Held& h : c.before) {
      held.push_back(h.anonymous ? BodyBudget::Charge(&budget, address(h.address))
                                 : BodyBudget::Charge(&budget));
      // If the bytes held beforehand did not fit, the case would run against a different state
      // than its name says.
      ASSERT_TRUE(held.back().GrowTo(h.bytes));
    }
    const std::size_t before = budget.InUse();
    RequestReader reader(sharedLimits(budget), address(1));
    reader.Append(c.head);
    const auto step = reader.Next();
    if (c.status < 0) {
      EXPECT_EQ(step, RequestReader::Step::kHead);
    } else {
      ASSERT_EQ(step, RequestReader::Step::kFailed);
      EXPECT_EQ(reader.FailStatus(), c.status);
    }
    // Only a vouched length is charged at the head; refused and anonymous bodies leave the total
    // as it was.
    EXPECT_EQ(budget.InUse(), before + c.charged);
  }
}

TEST(RequestReader, AnAnonymousBodyIsChargedToItsAddressAsItsBytesArrive) {
  BodyBudget budget(1 << 20, {256 << 10, 32 << 10});
  const ReaderLimits limits = sharedLimits(budget);
  // A crowd declaring bodies it never sends holds nothing, and keeps no upload out.
  std::vector<std::unique_ptr<RequestReader>> crowd;
  // Together the crowd declares 3000 KB, far over both the share and the budget. Each head still
  // passes, since admission compares its 30 KB with what is held at that moment, which is nothing.
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<RequestReader>(limits, address(1)));
    crowd.back()->Append(post(30 << 10));
    ASSERT_EQ(crowd.back()->Next(), RequestReader::Step::kHead);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  RequestReader upload(limits, address(1));
  upload.Append(vouched(900 << 10));
  ASSERT_EQ(upload.Next(), RequestReader::Step::kHead);
  EXPECT_EQ(budget.InUse(), std::size_t{900 << 10});
  // Ending the upload gives back its 900 KB before the crowd starts to send.
  upload.EndOfInput();

  // What arrives is charged as its buffer doubles, to its address, up to the declared length.
  RequestReader& first = *crowd[0];
  first.Append(std::string(1000, 'x'));
  EXPECT_EQ(first.Next(), RequestReader::Step::kNeedMore);
  EXPECT_EQ(budget.HeldBy(address(1)), 4096u);
  first.Append(std::string(5000, 'x'));
  EXPECT_EQ(first.Next(), RequestReader::Step::kNeedMore);
  // 6000 bytes no longer fit in 4096, so the buffer and its charge double once.
  EXPECT_EQ(budget.HeldBy(address(1)), 8192u);
  first.Append(std::string((30 << 10) - 6000, 'x'));
  ASSERT_EQ(first.Next(), RequestReader::Step::kRequest);
  // Doubling 8192 gives 16384, less than the 30720 needed, so the charge goes straight to the full
  // declared length.
  EXPECT_EQ(budget.HeldBy(address(1)), std::size_t{30 << 10});
  {
    const ReadRequest done = first.Take();
    EXPECT_EQ(done.request.body.size(), std::size_t{30 << 10});
    EXPECT_EQ(done.bodyCharge.Bytes(), std::size_t{30 << 10});
  }
  EXPECT_EQ(budget.InUse(), 0u);

  // Bytes past the address's share are refused as they arrive; another address still sends.
  crowd[1]->Append(std::string(20 << 10, 'x'));
  EXPECT_EQ(crowd[1]->Next(), RequestReader::Step::kNeedMore);
  crowd[2]->Append(std::string(20 << 10, 'x'));
  // The other reader holds 20 KB for the same address, which leaves 12 KB of the share for these
  // 20 KB. The parser is stopped with its body limit error, but the over-budget flag makes the
  // status 503 and not 413.
  ASSERT_EQ(crowd[2]->Next(), RequestReader::Step::kFailed);
  EXPECT_EQ(crowd[2]->FailStatus(), 503);
  RequestReader chunked(limits, address(2));
  chunked.Append(kChunkedHead + chunk(3000));
  ASSERT_EQ(chunked.Next(), RequestReader::Step::kHead);
  EXPECT_EQ(chunked.Next(), RequestReader::Step::kNeedMore);
  EXPECT_EQ(budget.HeldBy(address(2)), 4096u);

  // So is a large head, whose sender is not known before it parses: it finds no room beside
  // its address's 20 KB, and fits for another address.
  const std::string big = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(80 << 10, 'a');
  RequestReader head(limits, address(1));
  head.Append(big);
  // The 81952 bytes of input need 16416 charged, and with the 20480 already held that makes 36896,
  // over the share of 32768.
  ASSERT_EQ(head.Next(), RequestReader::Step::kFailed);
  EXPECT_EQ(head.FailStatus(), 503);
  RequestReader other(limits, address(3));
  // The whole head comes in one Append, so the buffer is sized once and 16420 bytes are charged.
  // Sending the line ends separately could double the buffer and charge 98368, past the share.
  other.Append(big + "\r\n\r\n");
  ASSERT_EQ(other.Next(), RequestReader::Step::kRequest);
  EXPECT_EQ(other.Take().request.headers.Get("X-Big").size(), std::size_t{80 << 10});

  // This returns the 20 KB still held by the second reader of the crowd; the chunked reader gives
  // up its 4096 bytes on the next line.
  crowd.clear();
  chunked.EndOfInput();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.AnonymousInUse(), 0u);
}

TEST(RequestReader, ARequestsOwnBodyLimitIsAskedOnceItsHeadIsIn) {
  ReaderLimits limits{1024, 65536};
  limits.bodyLimitFor = [](const Request& head) {
    // The limit depends on a header field, so it can be chosen only after the head has been
    // parsed.
    return BodyAllowance{head.headers.Has("X-Trusted") ? 65536u : 100u, false};
  };
  struct Case {
    const char* name;
    std::string stream;
    int status;  // -1: a request comes out
  };
  // The declared 101 is refused from the head alone. The chunked body declares no total, so it
  // passes admission, and its second chunk brings it to 120 bytes against a limit of 100.
  const Case cases[] = {
      {"a declared length over its limit", post(101) + std::string(101, 'x'), 413},
      {"chunks over its limit", kChunkedHead + chunk(60) + chunk(60), 413},
      {"within its limit", post(100) + std::string(100, 'x'), -1},
      {"a larger limit for another head",
       "POST / HTTP/1.1\r\nHost: h\r\nX-Trusted: 1\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'x'),
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = feed(c.stream, 64, limits);
    EXPECT_EQ(out.failStatus, c.status);
    EXPECT_EQ(out.requests.size(), c.status < 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace http::internal
