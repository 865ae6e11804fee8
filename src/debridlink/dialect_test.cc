// The client in both dialects against the fake service: which requests each operation sends,
// how v2 links become the described records, pages, envelopes and refresh answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debridlink/client.h"
#include "tests/support/debridlink_fixture.h"

namespace debridlink {
namespace {

using testing::errorOf;
using testing::ServiceTest;
using testing::V2ServiceTest;

// The two dialects list links under different paths: this one for v2, kLinks for the described
// dialect.
constexpr std::string_view kList = "/api/v2/downloader/list";
constexpr std::string_view kLinks = "/api/v2/downloader/links";

// Each row holds a call and the method, path and body its single request must have. The JSON
// bodies are compact, without the line feed that encodeBody strips.
TEST_F(V2ServiceTest, OperationsUseThePublicPaths) {
  expectOneRequestEach({
      {"ListLinks", [](Client& c) { return errorOf(c.ListLinks({})); }, "GET",
       "/api/v2/downloader/list", ""},
      {"AddLink", [](Client& c) { return errorOf(c.AddLink({}, "https://host.example/f")); },
       "POST", "/api/v2/downloader/add", R"({"url":"https://host.example/f"})"},
      {"RemoveLinks",
       [](Client& c) {
         // The slash inside the second id must be escaped as %2F, while the comma between the ids
         // stays as it is; otherwise "b/2" would split the path.
         return errorOf(c.RemoveLinks({}, {"a1", "b/2"}));
       },
       "DELETE", "/api/v2/downloader/a1,b%2F2/remove", ""},
  });
}

// A v2 link has no status: it is downloaded once it has an address, an error once expired.
TEST_F(V2ServiceTest, LinksOfEveryPageBecomeDescribedRecords) {
  // Three links at two to a page force a second request. The first carries no page parameter; the
  // second takes its number from the "next" of the first answer.
  fake_.SetPageSize(2);
  const std::string waiting = fake_.AddLinkDirect("https://h/1", "downloading");
  const std::string done = fake_.AddLinkDirect("https://h/2", "downloaded");
  const std::string expired = fake_.AddLinkDirect("https://h/3", "expired");
  Client client = clientWithAccount();
  auto links = client.ListLinks({});
  ASSERT_TRUE(links) << links.error().message;

  const auto requests = fake_.Requests(kList);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kList);
  EXPECT_EQ(requests[1].target, std::string(kList) + "?page=1");
  ASSERT_EQ(links->size(), 3u);
  const Link& first = (*links)[0];
  EXPECT_EQ(first.ID, waiting);
  EXPECT_EQ(first.Status, "downloading");
  EXPECT_EQ(first.OriginalLink, "https://h/1");
  // An empty download address is what makes fromV2 report "downloading".
  EXPECT_EQ(first.DownloadLink, "");
  EXPECT_EQ(first.Name, waiting + ".bin");
  EXPECT_EQ(first.Host, "127.0.0.1");
  EXPECT_EQ(first.CreatedAt.Unix(), 1749738381);
  EXPECT_EQ((*links)[1].ID, done);
  EXPECT_EQ((*links)[1].Status, "downloaded");
  EXPECT_EQ((*links)[1].DownloadLink, fake_.SiteURL() + "/dl/" + done);
  EXPECT_EQ((*links)[2].ID, expired);
  // Expiry is tested before the address in fromV2, so it decides the status whether or not there
  // is an address.
  EXPECT_EQ((*links)[2].Status, "error");
}

// Pagination that never ends (a "next" page on every answer) still gives an answer.
TEST_F(V2ServiceTest, EndlessPaginationStopsAtTheBound) {
  // The same answer is served for each page, always naming page 7 as the next, so only the
  // client's own bound can end the loop.
  fake_.SetAnswer("GET", std::string(kList), 200,
                  R"({"success":true,"value":[],"pagination":{"next":7}})");
  Client client = clientWithAccount();
  auto links = client.ListLinks({});
  ASSERT_TRUE(links) << links.error().message;
  EXPECT_TRUE(links->empty());
  // Reaching the bound is no error: the client returns what it has gathered, here nothing, after
  // exactly kMaxListPages requests.
  EXPECT_EQ(fake_.Count(kList), static_cast<std::size_t>(Client::kMaxListPages));
}

TEST_F(V2ServiceTest, StreamAddressIsTheDownloadAddress) {
  const std::string done = fake_.AddLinkDirect("https://h/2", "downloaded");
  Client client = clientWithAccount();
  auto links = client.ListLinks({});
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  // Forgets the listing request, so that the final check sees only what StreamAddress sends. In v2
  // that is nothing, since the address is already in the link.
  fake_.ClearRequests();
  auto address = client.StreamAddress({}, links->front());
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, fake_.SiteURL() + "/dl/" + done);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ServiceTest, StreamAddressIsTheTranscodeOfTheFirstFile) {
  const std::string id = fake_.AddLinkDirect("https://h/2", "downloaded");
  Client client = clientWithAccount();
  // The id is enough: in this dialect StreamAddress lists the files under it, asks for a transcode
  // of the first one and builds the address from the returned transcode id.
  Link link;
  link.ID = id;
  auto address = client.StreamAddress({}, link);
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, fake_.SiteURL() + "/stream/transcode-file-" + id);

  // With no file to transcode, the call must fail rather than read the front of an empty list.
  fake_.SetFiles(id, "[]");
  EXPECT_FALSE(client.StreamAddress({}, link));
}

// Envelopes are read in the described dialect too: unwrapped, or the service's coded error.
TEST_F(ServiceTest, EnvelopedAnswersAreUnwrapped) {
  // The list sits under "value" here, where the described dialect otherwise sends it bare; both
  // must decode to the same records.
  fake_.SetAnswer("GET", std::string(kLinks), 200,
                  R"({"success":true,"value":[{"id":"L1","status":"downloaded"}]})");
  Client client = clientWithAccount();
  auto links = client.ListLinks({});
  ASSERT_TRUE(links) << links.error().message;
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].ID, "L1");
  EXPECT_EQ((*links)[0].Status, "downloaded");

  // The code inside the envelope, not the raw body, selects the message shown to the user.
  fake_.SetAnswer("GET", std::string(kLinks), 401, R"({"success":false,"error":"badToken"})");
  EXPECT_EQ(errorOf(client.ListLinks({})),
            "Jeton Debrid-Link refusé : reliez de nouveau le compte");
  // The status is 200, yet "success": false alone must make the call fail.
  fake_.SetAnswer("", "/api/v2/downloader/add", 200, R"({"success":false,"error":"hostNotValid"})");
  EXPECT_EQ(errorOf(client.AddLink({}, "https://h/x")),
            "Cet hébergeur n'est pas pris en charge par Debrid-Link");
}

// A refresh answer without "refresh_token" keeps the stored one, in memory and in the row.
void expectRefreshKeepsTheRefreshToken(fakes::FakeDebridLink& fake, Client client,
                                       const AccountStore& store, const DebridAccount& expired,
                                       std::string_view refreshPath) {
  fake.SetRefreshOmitsRefreshToken(true);
  // The account has to be expired, because that is what makes the listing below refresh the token
  // first.
  client.SetAccount(expired);
  ASSERT_TRUE(client.ListLinks({}));
  // Exactly one refresh, sent to the path that belongs to the dialect under test.
  ASSERT_EQ(fake.Count(refreshPath), 1u);
  EXPECT_EQ(client.Account()->AccessToken, "access-1");
  EXPECT_EQ(client.Account()->RefreshToken, "refresh-old");
  // Reads the row back from the store, as a client that updated only its memory would pass the
  // checks above.
  auto rows = store.ListDebridAccounts();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().AccessToken, "access-1");
  EXPECT_EQ(rows->front().RefreshToken, "refresh-old");
}

// The negative argument yields an account whose token has already expired.
TEST_F(ServiceTest, RefreshWithoutRefreshTokenKeepsTheStoredOne) {
  expectRefreshKeepsTheRefreshToken(fake_, newClient(), accounts(), storedAccount(-10),
                                    "/api/v2/oauth/token");
}

TEST_F(V2ServiceTest, RefreshGoesToTheSiteAndKeepsTheStoredRefreshToken) {
  expectRefreshKeepsTheRefreshToken(fake_, newClient(), accounts(), storedAccount(-10),
                                    "/api/oauth/token");
  const auto refresh = fake_.Requests("/api/oauth/token").front();
  // The exact form shows that the old refresh token is sent and that the secret is escaped, its
  // space as "+" and its "&" as %26.
  EXPECT_EQ(refresh.body,
            "client_id=client-id&client_secret=client+secret%26more&grant_type=refresh_token"
            "&refresh_token=refresh-old");
  // The v2 dialect must not also try the refresh path of the described one.
  EXPECT_EQ(fake_.Count("/api/v2/oauth/token"), 0u);
}

}  // namespace
}  // namespace debridlink
