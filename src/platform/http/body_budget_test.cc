#include "platform/http/body_budget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/socket.h"

namespace http::internal {
namespace {

AddressKey ipv4(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a->sin_addr);
  return AddressKeyOf(ss);
}

AddressKey ipv6(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &a->sin6_addr);
  return AddressKeyOf(ss);
}

TEST(BodyBudget, AClientAddressIsAnIPv4AddressOrAnIPv6Network) {
  struct Case {
    const char* name;
    AddressKey a, b;
    bool same;
  };
  const Case cases[] = {
      {"two IPv4 addresses", ipv4("127.0.0.2"), ipv4("127.0.0.3"), false},
      {"an IPv4 client of a dual-stack socket", ipv6("::ffff:127.0.0.2"), ipv4("127.0.0.2"), true},
      {"two addresses of one /64", ipv6("2001:db8:1:2::1"), ipv6("2001:db8:1:2:ffff::9"), true},
      {"two /64 networks", ipv6("2001:db8:1:2::1"), ipv6("2001:db8:1:3::1"), false},
      {"an IPv4 address and its own bits in IPv6", ipv4("1.2.3.4"), ipv6("102:304::"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.same);
  }
}

// Bytes held against a budget of 1000 whose anonymous part is 400 (and as much again for one
// body of each address that holds nothing) and an address's share 150.
TEST(BodyBudget, AnonymousBytesStayWithinTheirPartAndTheirAddressShare) {
  struct Held {
    bool anonymous;
    char address;  // anonymous bytes only
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Held> before;
    Held ask;
    bool granted;
  };
  const Held a150{true, 'a', 150}, b150{true, 'b', 150}, c100{true, 'c', 100};
  const Case cases[] = {
      {"anonymous bytes up to the address's share", {}, {true, 'a', 150}, true},
      {"one address past its share", {{true, 'a', 100}}, {true, 'a', 51}, false},
      {"another address beside a full one", {a150}, {true, 'b', 150}, true},
      // A fresh address's login is never kept out by a crowd of others filling the part.
      {"an address holding nothing past a full part", {a150, b150, c100}, {true, 'd', 150}, true},
      {"an address already holding bytes past a full part",
       {a150, b150, c100},
       {true, 'c', 1},
       false},
      {"the part and its reserve both full",
       {a150, b150, c100, {true, 'd', 150}, {true, 'e', 150}, {true, 'f', 100}},
       {true, 'g', 1},
       false},
      {"a vouched body beside a full anonymous part", {a150, b150, c100}, {false, 0, 600}, true},
      {"vouched bytes take nothing of an address's share", {{false, 0, 600}}, a150, true},
      {"the whole binds anonymous bytes too", {{false, 0, 900}}, {true, 'a', 101}, false},
      {"the whole binds vouched bytes", {a150}, {false, 0, 851}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(1000, {400, 150});
    auto keyOf = [](char address) { return ipv4(("10.0.0." + std::to_string(address)).c_str()); };
    auto chargeOf = [&](const Held& h) {
      return h.anonymous ? BodyBudget::Charge(&budget, keyOf(h.address))
                         : BodyBudget::Charge(&budget);
    };
    std::vector<BodyBudget::Charge> held;
    std::size_t anonymous = 0;
    for (const Held& h : c.before) {
      held.push_back(chargeOf(h));
      ASSERT_TRUE(held.back().GrowTo(h.bytes));
      if (h.anonymous) anonymous += h.bytes;
    }
    const std::size_t before = budget.InUse();
    {
      BodyBudget::Charge ask = chargeOf(c.ask);
      EXPECT_EQ(ask.RoomFor(c.ask.bytes), c.granted);
      EXPECT_EQ(budget.InUse(), before);  // asking takes nothing
      EXPECT_EQ(ask.GrowTo(c.ask.bytes), c.granted);
      const std::size_t taken = c.granted ? c.ask.bytes : 0;
      // A refusal leaves every count as it was.
      EXPECT_EQ(budget.InUse(), before + taken);
      EXPECT_EQ(budget.AnonymousInUse(), anonymous + (c.ask.anonymous ? taken : 0));
      if (c.ask.anonymous) {
        std::size_t sameAddress = 0;
        for (const Held& h : c.before) {
          if (h.anonymous && h.address == c.ask.address) sameAddress += h.bytes;
        }
        EXPECT_EQ(budget.HeldBy(keyOf(c.ask.address)), sameAddress + taken);
      }
    }
    EXPECT_EQ(budget.InUse(), before);
    held.clear();
    EXPECT_EQ(budget.InUse(), 0u);
    EXPECT_EQ(budget.AnonymousInUse(), 0u);
    EXPECT_EQ(budget.HeldBy(keyOf('a')), 0u);
  }
}

TEST(BodyBudget, TheServersSharesKeepRoomForOneAnonymousBodyPerAddress) {
  const BodyBudget::Shares usual = BodyBudget::DefaultShares(256 << 20);
  EXPECT_EQ(usual.anonymous, std::size_t{32} << 20);
  EXPECT_EQ(usual.perAddress, std::size_t{2} << 20);
  const BodyBudget::Shares small = BodyBudget::DefaultShares(1 << 20);
  EXPECT_EQ(small.anonymous, std::size_t{128} << 10);
  EXPECT_EQ(small.perAddress, kAnonymousBodyBytes);
}

// The attack on a shared body budget that charges declared lengths in advance: crowds of
// anonymous connections declaring bodies (sending them, or not), from one address or several.
// Whatever they do, an upload from a client with a session is admitted and answered.

constexpr auto kPatience = std::chrono::seconds(10);  // only a hang ever waits this long
constexpr std::size_t kBudget = 8 << 20;              // anonymous part 1 MB, per address 64 KB
constexpr std::size_t kUpload = 6 << 20;

// A raw client connection from 127.0.0.`host` to the loopback server.
class Client {
 public:
  Client(int port, int host) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(host - 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  bool Send(std::string_view data) { return SendAll(fd_.get(), data); }
  // The status of the next answer (an interim 100 included), its body kept by its
  // Content-Length; 0 when the server closed.
  int ReadStatus() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !WaitFor(fd_.get(), POLLIN, kPatience))
        return 0;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(in_.c_str() + 9);
    const std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (in_.size() < length) {
      if (!WaitFor(fd_.get(), POLLIN, kPatience)) return 0;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    body_ = in_.substr(0, length);
    in_.erase(0, length);
    return status;
  }
  const std::string& Body() const { return body_; }

 private:
  Fd fd_;
  std::string in_;
  std::string body_;
};

std::string post(std::size_t length, bool loggedIn, bool expectContinue = true) {
  return std::string("POST /upload HTTP/1.1\r\nHost: h\r\n") +
         (loggedIn ? "Cookie: token=ok\r\n" : "") +
         (expectContinue ? "Expect: 100-continue\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

enum class Attack {
  kDeclareOnly,    // declares 64 KB and sends nothing
  kAllButOneByte,  // sends all of its 64 KB but the last byte
  kChunksNoEnd,    // a chunked body of 64 KB that never ends
  kOneByte,        // a slow sender: one byte so far
};

// Starts one attacking connection; the status it got on the way (100: admitted, held).
int attack(Client& c, Attack how) {
  constexpr std::size_t kBody = kAnonymousBodyBytes;
  if (how == Attack::kChunksNoEnd) {
    if (!c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")) return 0;
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", kBody - 1);
    c.Send(size + std::string(kBody - 1, 'c'));  // the server may refuse it part-way
    return 100;
  }
  if (!c.Send(post(kBody, false))) return 0;
  const int status = c.ReadStatus();
  if (status != 100) return status;
  if (how == Attack::kAllButOneByte) c.Send(std::string(kBody - 1, 'x'));
  if (how == Attack::kOneByte) c.Send("x");
  return status;
}

// An anonymous body of `length` from 127.0.0.`host`: 100 when admitted (the connection then
// goes), 503 when its address or the anonymous part has no room for it now.
int anonymousProbe(int port, int host, std::size_t length = kAnonymousBodyBytes) {
  Client c(port, host);
  if (!c.Send(post(length, false))) return 0;
  return c.ReadStatus();
}

bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback server answering with the size of the body it read, stopped with its scope.
struct Running {
  explicit Running(const ServerOptions& options)
      : server(
            [](ResponseWriter& w, Request& r) { w.Write("body=" + std::to_string(r.body.size())); },
            options),
        port(server.Listen("127.0.0.1:0").value()),
        serving([this] { (void)server.Serve(); }) {}
  ~Running() {
    server.Shutdown();
    serving.join();
  }
  Server server;
  int port;
  std::thread serving;
};

TEST(BodyBudgetServer, ALoggedInUploadGetsThroughWhileAnonymousCrowdsHoldBodies) {
  RaiseDescriptorLimit();
  ServerOptions options;
  options.bodyBudget = kBudget;
  options.bodyLimit = [](const Request& head) {
    return head.CookieValue("token") == "ok" ? BodyAllowance{kMaxBodyBytes, false}
                                             : BodyAllowance{kAnonymousBodyBytes, true};
  };
  // Nothing is cut off by a deadline while a case runs, however slow the machine.
  options.headTimeout = options.bodyRateWindow = std::chrono::minutes(5);

  struct Case {
    const char* name;
    Attack how;
    int addresses;     // 127.0.0.2 and on
    int perAddress;    // connections
    bool addressFull;  // the attacking address has no room left
    bool partFull;     // the anonymous part is full: a fresh address gets in by the reserve
  };
  // Charged in advance, each of these would hold far more than the budget: 300 × 64 KB is 19 MB.
  const Case cases[] = {
      {"one address declares and sends nothing", Attack::kDeclareOnly, 1, 300, false, false},
      {"eight addresses declare and send nothing", Attack::kDeclareOnly, 8, 40, false, false},
      {"one address sends all but the last byte", Attack::kAllButOneByte, 1, 20, true, false},
      {"sixteen addresses send all but the last byte", Attack::kAllButOneByte, 16, 3, true, true},
      {"sixteen addresses send chunks and never end", Attack::kChunksNoEnd, 16, 3, true, true},
      {"one address sends a byte on each", Attack::kOneByte, 1, 40, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own: what the last crowd held is given back as the server notices it
    // gone, which it may not have yet.
    const Running server(options);
    const int port = server.port;
    std::vector<std::unique_ptr<Client>> crowd;
    // Anonymous bodies from the attacking address and from a fresh one: refused once the
    // server has read the crowd's bytes and its share (or the whole anonymous part) is full,
    // admitted otherwise.
    auto refusedFrom = [&](int host) {
      return eventually([&] { return anonymousProbe(port, host) == 503; });
    };
    for (int a = 0; a < c.addresses; ++a) {
      for (int i = 0; i < c.perAddress; ++i) {
        crowd.push_back(std::make_unique<Client>(port, 2 + a));
        const int status = attack(*crowd.back(), c.how);
        if (c.how == Attack::kDeclareOnly) {
          ASSERT_EQ(status, 100);  // admitted, holding nothing
          continue;
        }
        ASSERT_TRUE(status == 100 || status == 503) << status;
        // Each sender's bytes are all read before the next one starts, so that two of one
        // address never split its share between them and are both refused: a body of all but
        // its last byte leaves at most one byte of the share, a slow sender's first byte takes
        // 4 KB of it at once.
        const std::size_t probe = c.how == Attack::kOneByte ? kAnonymousBodyBytes : 2;
        if (status == 100) {
          ASSERT_TRUE(eventually([&] { return anonymousProbe(port, 2 + a, probe) == 503; }));
        }
      }
    }
    EXPECT_EQ(c.addressFull ? refusedFrom(2) : anonymousProbe(port, 2) == 100, true);
    // A fresh address's login is admitted whatever the crowd holds.
    EXPECT_EQ(anonymousProbe(port, 100), 100) << (c.partFull ? "past a full part" : "");

    Client upload(port, 2);
    ASSERT_TRUE(upload.Send(post(kUpload, true)));
    ASSERT_EQ(upload.ReadStatus(), 100);
    ASSERT_TRUE(upload.Send(std::string(kUpload, 'u')));
    EXPECT_EQ(upload.ReadStatus(), 200);
    EXPECT_EQ(upload.Body(), "body=" + std::to_string(kUpload));
  }
}

}  // namespace
}  // namespace http::internal
