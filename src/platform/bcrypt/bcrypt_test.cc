#include "platform/bcrypt/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Minimum cost keeps the suite quick; the cost is read back from the hash either way.
constexpr int kFast = 4;

TEST(BcryptHash, MakesA2aHashThatVerifies) {
  const std::string passwords[] = {"", "secret", "pässwörd ✓", std::string(72, 'x')};
  for (const auto& password : passwords) {
    SCOPED_TRACE(password);
    auto hash = bcrypt::Hash(password, kFast);
    ASSERT_TRUE(hash) << hash.error().message;
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_EQ(hash->substr(0, 7), "$2a$04$");
    EXPECT_TRUE(bcrypt::Verify(password, *hash));
    EXPECT_FALSE(bcrypt::Verify(password + "x", *hash));
  }
}

TEST(BcryptHash, DefaultCostIsTenAndSaltsDiffer) {
  auto a = bcrypt::Hash("same");
  auto b = bcrypt::Hash("same", 0);  // below the minimum means the default
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_EQ(b->substr(0, 7), "$2a$10$");
  EXPECT_NE(*a, *b);
}

TEST(BcryptHash, RefusesWhatItCannotHashFaithfully) {
  struct Case {
    std::string password;
    int cost;
    std::string message;
  };
  const Case cases[] = {
      {std::string(73, 'x'), kFast, "bcrypt: password length exceeds 72 bytes"},
      {std::string("a\0b", 3), kFast, "bcrypt: password contains a NUL byte"},
      {"ok", 32, "bcrypt: cost 32 is outside allowed range (4,31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto hash = bcrypt::Hash(c.password, c.cost);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message, c.message);
  }
}

// Hashes written by other bcrypt implementations (the plain algorithm) verify here.
TEST(BcryptVerify, KnownHashes) {
  struct Case {
    std::string password, hash;
  };
  const Case cases[] = {
      // OpenBSD's test vectors.
      {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
      {"abcdefghijklmnopqrstuvwxyz",
       "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
      {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD",
       "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
      {"U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      // Non-ASCII passwords, as the plain algorithm hashes them under "$2a$" (for the second,
      // libxcrypt's own "$2a$" countermeasure would give a different digest).
      {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
      {"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_TRUE(bcrypt::Verify(c.password, c.hash));
    EXPECT_FALSE(bcrypt::Verify(c.password + "!", c.hash));
  }
}

TEST(BcryptVerify, FalseForWhatIsNoBcryptHash) {
  auto good = bcrypt::Hash("pw", kFast);
  ASSERT_TRUE(good);
  std::string flippedDigest = *good;
  flippedDigest.back() = flippedDigest.back() == 'a' ? 'b' : 'a';
  std::string badCost = *good;
  badCost.replace(4, 2, "03");
  std::string badVersion = *good;
  badVersion[3] = 'x';
  const std::string hashes[] = {
      "",         "pw",          good->substr(0, 59), *good + "a",         badCost,
      badVersion, flippedDigest, "$1$abc$defghij",    std::string(60, '$')};
  for (const auto& hash : hashes) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(bcrypt::Verify("pw", hash));
  }
}

TEST(BcryptVerify, FalseForPasswordsItWouldHaveRefused) {
  // The first 72 bytes match: a plain implementation would say yes; this one says no.
  const std::string longPassword(72, 'y');
  auto hash = bcrypt::Hash(longPassword, kFast);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(bcrypt::Verify(longPassword + "z", *hash));
  auto shortHash = bcrypt::Hash("a", kFast);
  ASSERT_TRUE(shortHash);
  EXPECT_FALSE(bcrypt::Verify(std::string("a\0b", 3), *shortHash));
}

}  // namespace
