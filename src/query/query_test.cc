/*
 * Runs the typed query objects against a temporary database and checks both the rows they return
 * and the SQL text they build. Each test calls query::Use on the fixture's database, stores a few
 * records, then chains builders such as Where, Order and Limit. A chain only gathers clauses; a
 * closing call such as Find, Count or Update runs the statement. Expected keys are written as
 * plain numbers, so they depend on tables that start empty and on the order in which the records
 * are inserted.
 */
#include "query/query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_db.h"

namespace {

class QueryTest : public ::testing::Test {
 protected:
  // Takes each user by copy because Create writes the assigned key back into its argument; callers
  // therefore never see the keys and count on 1, 2, 3 in list order. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void addUsers(const std::vector<models::User>& users) {
    auto q = query::Use(*db_);
    for (models::User u : users) ASSERT_TRUE(q.User.Create(u));
  }
  // Reduces rows to their e-mails in result order, so comparisons check order as well as content.
  // ASSERT cannot be used in a function that returns a value, so a failed query is recorded by
  // EXPECT and gives an empty list. A case that expects no rows thus still fails when its query
  // fails.
  std::vector<std::string> emails(const Result<std::vector<models::User>>& rows) {
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& u : *rows) out.push_back(u.Email);
    }
    return out;
  }

  testsupport::TempDB db_{
      db::SchemasOf<models::User, models::Files, models::LibrarySection, models::MediaItem,
                    models::MediaPart, models::MetadataItem, models::SectionLocation, models::Tag,
                    models::Tagging, models::PathDownload>()};
};

using Emails = std::vector<std::string>;

TEST_F(QueryTest, DescriptorsComeFromTheRecordDescriptors) {
  auto q = query::Use(*db_);
  EXPECT_EQ(q.User.TableName(), "users");
  EXPECT_EQ(q.MetadataItem.TableName(), "metadata_items");
  EXPECT_EQ(q.User.ID.ColumnName(), "id");
  EXPECT_EQ(q.PathDownload.PathName.ColumnName(), "path_name");
  // The value never enters the text: 5 travels separately in the condition's args and is bound to
  // the question mark.
  EXPECT_EQ(q.User.ID.Eq(5).sql, "`users`.`id` = ?");
  EXPECT_EQ(q.Tagging.Index.Qualified(), "`taggings`.`index`");
  EXPECT_EQ(q.User.ALL.Qualified(), "`users`.*");
  ASSERT_TRUE(q.User.GetFieldByName("email"));
  EXPECT_EQ(q.User.GetFieldByName("email")->Qualified(), "`users`.`email`");
  ASSERT_TRUE(q.User.GetFieldByName("role"));
  EXPECT_FALSE(q.User.GetFieldByName("rank"));
}

// Builders copy the object and change the copy's clauses, so base can be reused after filtered and
// ordered were derived from it. The last Find repeats the first to show that nothing leaked back.
TEST_F(QueryTest, WhereLeavesTheObjectItWasCalledOnUnchanged) {
  addUsers({{0, "a", "A", "a@x", "h"}, {0, "b", "B", "b@x", "h"}});
  auto q = query::Use(*db_);
  const auto base = q.User;
  const auto filtered = base.Where(base.Email.Eq("a@x"));
  const auto ordered = filtered.Order(base.ID.Desc()).Limit(1);
  EXPECT_EQ(emails(base.Find()), (Emails{"a@x", "b@x"}));
  EXPECT_EQ(emails(filtered.Find()), (Emails{"a@x"}));
  EXPECT_EQ(emails(ordered.Find()), (Emails{"a@x"}));
  EXPECT_EQ(emails(base.Order(base.ID.Desc()).Find()), (Emails{"b@x", "a@x"}));
  EXPECT_EQ(emails(base.Find()), (Emails{"a@x", "b@x"}));
}

// The users get keys 1 to 4 in the order listed. Dan's name is an empty string, not NULL, which is
// why the "is null" case expects no rows. Cases without an Order rely on rows coming back in key
// order.
TEST_F(QueryTest, ConditionsTable) {
  addUsers({{0, "ann", "Ann", "a@x", "h"},
            {0, "bob", "Bob", "b@y", "h"},
            {0, "cid", "Cid", "c@x", "h"},
            {0, "dan", "", "d@y", "h"}});
  auto q = query::Use(*db_);
  const auto& u = q.User;
  struct Case {
    const char* what;
    decltype(q.User) table;
    Emails want;
  };
  // Several conditions in one call are joined with AND before they are negated or joined with OR.
  // In "not", only row 1 meets both the pattern and ID 1, so c@x stays although it matches the
  // pattern. An empty In becomes the constant 0, which no row meets. The huge unsigned value
  // exceeds the signed 64-bit range and is bound as text, so it equals no integer key.
  const Case cases[] = {
      {"eq", u.Where(u.ID.Eq(2)), {"b@y"}},
      {"neq", u.Where(u.ID.Neq(2)), {"a@x", "c@x", "d@y"}},
      {"lt/lte", u.Where(u.ID.Lt(2)).Or(u.ID.Lte(1)), {"a@x"}},
      {"gt/gte", u.Where(u.ID.Gt(2), u.ID.Gte(4)), {"d@y"}},
      {"in", u.Where(u.ID.In({1, 3, 99})), {"a@x", "c@x"}},
      {"empty in", u.Where(u.ID.In({})), {}},
      {"not in", u.Where(u.ID.NotIn({1, 3})), {"b@y", "d@y"}},
      {"between", u.Where(u.ID.Between(2, 3)), {"b@y", "c@x"}},
      {"like", u.Where(u.Email.Like("%@x")), {"a@x", "c@x"}},
      {"not like", u.Where(u.Email.NotLike("%@x")), {"b@y", "d@y"}},
      {"not", u.Not(u.Email.Like("%@x"), u.ID.Eq(1)), {"b@y", "c@x", "d@y"}},
      {"or", u.Where(u.ID.Eq(1)).Or(u.Name.Eq("Cid")), {"a@x", "c@x"}},
      // AND binds tighter: a OR (b AND c), as the SQL reads.
      {"where after or",
       u.Where(u.ID.Eq(1)).Or(u.ID.Eq(2)).Where(u.Email.Like("%y")),
       {"a@x", "b@y"}},
      {"grouped or",
       u.Where(u.ID.Eq(3)).Or(u.ID.Eq(2), u.Email.Like("%y")).Order(u.ID),
       {"b@y", "c@x"}},
      {"is null", u.Where(u.Name.IsNull()), {}},
      {"is not null", u.Where(u.Name.IsNotNull()).Limit(1), {"a@x"}},
      {"order desc, offset", u.Order(u.ID.Desc()).Offset(1).Limit(2), {"c@x", "b@y"}},
      {"offset alone", u.Offset(3), {"d@y"}},
      {"huge unsigned matches nothing", u.Where(u.ID.Eq(~std::uint64_t{0})), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the trace above
    // names the case that failed.
    EXPECT_EQ(emails(c.table.Find()), c.want);
  }
}

TEST_F(QueryTest, FirstLastTakeAndNotFound) {
  addUsers({{0, "a", "A", "a@x", "h"}, {0, "b", "B", "b@x", "h"}});
  auto q = query::Use(*db_);
  auto first = q.User.Order(q.User.Email.Desc()).First();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Email, "b@x");  // the given order comes first, then the key
  auto byKey = q.User.First();
  ASSERT_TRUE(byKey);
  EXPECT_EQ(byKey->ID, 1u);
  auto last = q.User.Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, 2u);
  EXPECT_TRUE(q.User.Take());
  // One empty match, two outcomes: First must yield a record, so it reports NotFound, while Find
  // succeeds with an empty vector.
  auto missing = q.User.Where(q.User.ID.Eq(42)).First();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "record not found");
  auto none = q.User.Where(q.User.ID.Eq(42)).Find();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueryTest, CreateWritesKeysBackAndNothingForNoRecords) {
  auto q = query::Use(*db_);
  EXPECT_TRUE(q.User.Create());
  EXPECT_EQ(*q.User.Count(), 0);
  models::User a{0, "a", "A", "a@x", "h"}, b{0, "b", "B", "b@x", "h"};
  ASSERT_TRUE(q.User.Create(a, b));
  EXPECT_EQ(a.ID, 1u);
  EXPECT_EQ(b.ID, 2u);
  std::vector<models::User> more{{0, "c", "", "c@x", ""}, {0, "d", "", "a@x", ""}};
  auto dup = q.User.Create(more);  // the second breaks the unique e-mail: none is kept
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: users.email");
  // Rows are inserted from staged copies, and keys are copied back only after the whole list has
  // gone in. The first record was inserted before the second failed, yet its ID stays 0, in step
  // with the rollback.
  EXPECT_EQ(more[0].ID, 0u);
  EXPECT_EQ(*q.User.Count(), 2);
  std::vector<models::PathDownload> paths{{0, "/1", "1"}, {0, "/2", "2"}, {0, "/3", "3"}};
  // Batches of 2 split the three records into 2 and 1, each batch in its own transaction, so an
  // error in a later batch would leave earlier ones stored.
  ASSERT_TRUE(q.PathDownload.CreateInBatches(paths, 2));
  EXPECT_EQ(paths[2].ID, 3);
}

TEST_F(QueryTest, SaveReplacesEveryColumnOrInserts) {
  addUsers({{0, "a", "A", "a@x", "hash"}});
  auto q = query::Use(*db_);
  // Key 1 exists, so the insert turns into an update of every other column. The empty strings are
  // written too, unlike with Updates, which skips zero fields.
  models::User replaced{1, "", "New", "n@x", ""};
  ASSERT_TRUE(q.User.Save(replaced));
  auto got = q.User.Where(q.User.ID.Eq(1)).First();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "");
  EXPECT_EQ(got->Name, "New");
  EXPECT_EQ(got->Email, "n@x");
  EXPECT_EQ(got->Password, "");
  models::User fresh{0, "f", "F", "f@x", "h"};
  ASSERT_TRUE(q.User.Save(fresh));
  EXPECT_EQ(fresh.ID, 2u);
  // A key that is set but not stored is no error: the row is inserted with key 10, which makes
  // three rows in all.
  models::User absent{10, "z", "Z", "z@x", "h"};
  ASSERT_TRUE(q.User.Save(absent));
  EXPECT_EQ(*q.User.Count(), 3);
  EXPECT_TRUE(q.User.Save());
}

TEST_F(QueryTest, DeleteByKeysOrConditionsAndRefusesNeither) {
  addUsers({{0, "a", "A", "a@x", "h"}, {0, "b", "B", "b@x", "h"}, {0, "c", "C", "c@x", "h"}});
  auto q = query::Use(*db_);
  // A default record has no usable key, so it adds no condition and the call is refused just like
  // the one without arguments. Otherwise either call would empty the table.
  auto refused = q.User.Delete(models::User{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WHERE conditions required");
  auto refusedAll = q.User.Delete();
  ASSERT_FALSE(refusedAll);
  EXPECT_EQ(refusedAll.error().message, "WHERE conditions required");
  EXPECT_EQ(*q.User.Count(), 3);

  models::User one{1, "", "", "", ""};
  auto byKey = q.User.Delete(one);
  ASSERT_TRUE(byKey);
  EXPECT_EQ(*byKey, 1);
  auto byCond = q.User.Where(q.User.Email.Eq("b@x")).Delete();
  ASSERT_TRUE(byCond);
  EXPECT_EQ(*byCond, 1);
  models::User three{3, "", "", "", ""};
  // Keys narrow the conditions already present instead of replacing them. Row 3 exists but its
  // e-mail differs, so 0 rows are deleted and the call still succeeds.
  auto outside = q.User.Where(q.User.Email.Eq("nobody")).Delete(three);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, 0);
  EXPECT_EQ(emails(q.User.Find()), (Emails{"c@x"}));
}

TEST_F(QueryTest, CountPluckPageUpdates) {
  addUsers({{0, "a", "Same", "a@x", "h"}, {0, "b", "Same", "b@x", "h"}, {0, "c", "C", "c@x", "h"}});
  auto q = query::Use(*db_);
  EXPECT_EQ(*q.User.Where(q.User.Name.Eq("Same")).Count(), 2);
  EXPECT_EQ(*q.User.Distinct(q.User.Name).Count(), 2);
  // Counts the groups, "Same" and "C", not the rows inside them.
  EXPECT_EQ(*q.User.Group(q.User.Name).Count(), 2);
  auto names = q.User.Order(q.User.ID.Desc()).Pluck(q.User.Username);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"c", "b", "a"}));
  auto ids = q.User.Where(q.User.Name.Eq("Same")).Pluck(q.User.ID);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{1, 2}));
  // The first argument is the offset, the second the limit. The page holds only the second row,
  // while the total of 3 is counted with both removed.
  auto page = q.User.FindByPage(1, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(emails(page->first), (Emails{"b@x"}));
  EXPECT_EQ(page->second, 3);
  // Columns left out of Select keep their default value in the returned record, so an empty
  // Username here does not mean an empty one is stored.
  auto picked = q.User.Select(q.User.Email).Where(q.User.ID.Eq(1)).Find();
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[0].Email, "a@x");
  EXPECT_EQ((*picked)[0].Username, "");

  EXPECT_FALSE(q.User.Update(q.User.Name, "x"));  // no condition
  auto renamed = q.User.Where(q.User.Name.Eq("Same")).Update(q.User.Name, "Renamed");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, 2);
  models::User patch;
  patch.Password = "new";
  ASSERT_TRUE(q.User.Where(q.User.ID.Eq(3)).Updates(patch));
  auto three = q.User.Where(q.User.ID.Eq(3)).First();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Password, "new");
  EXPECT_EQ(three->Username, "c");  // zero fields are not written

  models::Tag t{0, "tag", 5};
  ASSERT_TRUE(q.Tag.Create(t));
  // Add computes in the database, 5 + 2 = 7, and leaves t itself unchanged, so the checks read the
  // row again.
  ASSERT_TRUE(q.Tag.Where(q.Tag.ID.Eq(t.ID)).UpdateSimple(q.Tag.TagType.Add(2)));
  EXPECT_EQ(q.Tag.First()->TagType, 7);
  ASSERT_TRUE(
      q.Tag.Where(q.Tag.ID.Eq(t.ID)).UpdateColumns(q.Tag.Tag.Value("T"), q.Tag.TagType.Sub(1)));
  EXPECT_EQ(q.Tag.First()->Tag, "T");
  EXPECT_EQ(q.Tag.First()->TagType, 6);
}

TEST_F(QueryTest, FirstOrInitAndFirstOrCreate) {
  auto q = query::Use(*db_);
  const auto byPath = q.PathDownload.Where(q.PathDownload.Path.Eq("/films"));
  // With no match, the record is built from the equality condition (Path) and then Attrs
  // (PathName). Nothing is stored, hence ID 0 and a count of 0.
  auto init = byPath.Attrs(q.PathDownload.PathName.Value("Films")).FirstOrInit();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->ID, 0);
  EXPECT_EQ(init->Path, "/films");
  EXPECT_EQ(init->PathName, "Films");
  EXPECT_EQ(*q.PathDownload.Count(), 0);

  auto created = byPath.Attrs(q.PathDownload.PathName.Value("Films")).FirstOrCreate();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID, 1);
  // The row now exists, so Assign is both saved to it by key and applied to the returned record;
  // the checks below cover each side.
  auto again = byPath.Assign(q.PathDownload.PathName.Value("Movies")).FirstOrCreate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, 1);
  EXPECT_EQ(again->PathName, "Movies");
  EXPECT_EQ(q.PathDownload.First()->PathName, "Movies");
  EXPECT_EQ(*q.PathDownload.Count(), 1);
}

TEST_F(QueryTest, BatchesAndScan) {
  std::vector<models::Tag> tags;
  tags.reserve(5);
  for (int i = 0; i < 5; ++i) tags.push_back({0, "t" + std::to_string(i), i});
  auto q = query::Use(*db_);
  ASSERT_TRUE(q.Tag.Create(tags));
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(q.Tag.FindInBatches(2, [&](std::vector<models::Tag>& batch, int) -> Status {
    sizes.push_back(batch.size());
    return {};
  }));
  // Five rows in batches of 2 give 2, 2 and 1; the short batch ends the loop without another
  // query.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // Tag types run from 0 to 4 on keys 1 to 5, so Gte(3) leaves keys 4 and 5. Columns are matched
  // to the other record type by name, which carries the ID across.
  auto scanned = q.Tag.Where(q.Tag.TagType.Gte(3)).Scan<models::Tagging>();
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].ID, 4);
}

TEST_F(QueryTest, FilterWithNameAndRole) {
  addUsers({{0, "a", "Ann", "a@x", "h", "admin"},
            {0, "b", "ann", "b@x", "h", "admin"},
            {0, "c", "Ann", "c@x", "h", "member"},
            {0, "d", "Ann", "d@x", "h"}});
  auto q = query::Use(*db_);
  const auto scoped = q.User.Where(q.User.ID.Eq(1));  // earlier conditions do not apply
  // The name match is exact, so "ann" is left out. An empty role drops the role test altogether,
  // which lets in d@x, whose role was never set.
  EXPECT_EQ(emails(scoped.FilterWithNameAndRole("Ann", "")), (Emails{"a@x", "c@x", "d@x"}));
  EXPECT_EQ(emails(q.User.FilterWithNameAndRole("Ann", "admin")), (Emails{"a@x"}));
  EXPECT_EQ(emails(q.User.FilterWithNameAndRole("Ann", "member")), (Emails{"c@x"}));
}

TEST_F(QueryTest, WithContextInterruptsOnceStopped) {
  addUsers({{0, "a", "A", "a@x", "h"}});
  auto q = query::Use(*db_);
  std::stop_source live;
  EXPECT_EQ(emails(q.User.WithContext(live.get_token()).Find()), (Emails{"a@x"}));
  std::stop_source stopped;
  stopped.request_stop();
  // The stop token is part of the gathered clauses, so objects derived from this one carry it too,
  // and it reaches writes as well as reads.
  const auto cancelled = q.User.WithContext(stopped.get_token());
  auto r = cancelled.Where(cancelled.ID.Eq(1)).First();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
  models::User u{0, "b", "B", "b@x", "h"};
  EXPECT_FALSE(cancelled.Create(u));
  EXPECT_EQ(*q.User.Count(), 1);
  EXPECT_TRUE(q.User.Find());  // the original object carries no context
}

}  // namespace
