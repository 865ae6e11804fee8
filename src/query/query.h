// query: a typed layer over db::Db for the ten models records, and the way the code reads and
// writes their tables (a feature's own records use db's record operations; views, db::Raw).
//
//   auto q = query::Use(db);
//   Result<models::User> u = q.User.WithContext(stop).Where(q.User.ID.Eq(id)).First();
//   Result<std::vector<models::User>> all = q.User.Order(q.User.Email.Desc()).Limit(10).Find();
//
// Use(db) gives a Query with one table object per record (Files, LibrarySection, MediaItem,
// MediaPart, MetadataItem, PathDownload, SectionLocation, Tag, Tagging, User). A table object
// carries one typed column descriptor per column, named like the record's field (q.User.Email);
// each builds conditions (Eq, Neq, Lt, Lte, Gt, Gte, In, NotIn, Between, Like, NotLike, IsNull,
// IsNotNull), orderings (Asc, Desc) and assignments (Value, Null, Add, Sub). The column
// descriptors, their names and the table and column names all come from the records' descriptors
// (platform/record/record.h): the build generates them (query/gen/columns_gen.cc), so no field is
// listed here.
//
// A table object never changes: each builder (WithContext, Where, Not, Or, Order, Limit, Offset,
// Select, Distinct, Group, Having, Attrs, Assign) returns a new object and leaves the one it was
// called on as it was. Readers and writers run what was built so far; their meanings are those
// of the handle's operations in db/db.h. Every write runs in a transaction of its own.
//
// Threads: a table object is a value; copy it freely. It refers to the Db, which must outlive it.
// Statements run from an object made by WithContext(stop) are interrupted once stop is requested
// (the error then has ErrorCode::Cancelled).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.h"
#include "models/models.h"
#include "query/columns.gen.h"  // the column descriptors and Query, made from the descriptors
#include "query/table.h"

namespace query {

// Binds the layer to the handle; reads nothing. Cheap: call it per request.
inline Query Use(db::Db& db) { return Query(db); }

}  // namespace query
