/*
 * Turns gathered clauses into SQL text with ? marks and collects the bound values beside it. Group
 * folds conditions into one term, WhereText chains such terms, and SelectText assembles the
 * statement. Values bind by position, so each piece of text and its values must be appended in the
 * same order.
 */
#include "query/table.h"

namespace query::detail {

std::string JoinList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

Clauses::Where Group(const std::vector<Condition>& conds, bool orJoin, bool negate) {
  Clauses::Where w;
  w.orJoin = orJoin;
  std::vector<std::string> parts;
  for (const Condition& c : conds) {
    parts.push_back(conds.size() > 1 ? "(" + c.sql + ")" : c.sql);
    w.args.insert(w.args.end(), c.args.begin(), c.args.end());
  }
  w.sql = JoinList(parts, " AND ");
  if (negate) {
    w.sql = "NOT (" + w.sql + ")";
  } else if (conds.size() > 1) {
    // Keeps the group whole when chained: two conditions give "((a) AND (b))".
    w.sql = "(" + w.sql + ")";
  }
  return w;
}

std::string WhereText(std::string_view keyword, const std::vector<Clauses::Where>& where,
                      db::Args& args) {
  if (where.empty()) return "";
  std::string out(keyword);
  for (std::size_t i = 0; i < where.size(); ++i) {
    // The first term's orJoin is ignored, as nothing precedes it.
    if (i > 0) out += where[i].orJoin ? " OR " : " AND ";
    out += where[i].sql;
    args.insert(args.end(), where[i].args.begin(), where[i].args.end());
  }
  return out;
}

std::string SelectText(const Clauses& c, std::string_view table, db::Args& args,
                       std::string_view extraOrder, std::optional<std::int64_t> limit) {
  std::string sql = c.distinct ? "SELECT DISTINCT " : "SELECT ";
  sql += c.select.empty() ? "*" : JoinList(c.select, ",");
  sql += " FROM " + db::detail::Quote(table);
  sql += WhereText(" WHERE ", c.where, args);
  if (!c.group.empty()) sql += " GROUP BY " + JoinList(c.group, ",");
  sql += WhereText(" HAVING ", c.having, args);
  std::vector<std::string> order = c.order;
  // Goes last, so it only breaks ties left by the caller's own order.
  if (!extraOrder.empty()) order.emplace_back(extraOrder);
  if (!order.empty()) sql += " ORDER BY " + JoinList(order, ",");
  if (limit || c.offset) {
    sql += " LIMIT ?";
    // OFFSET needs a LIMIT before it; with only an offset, -1 means no limit in SQLite.
    args.emplace_back(limit ? *limit : std::int64_t{-1});
  }
  if (c.offset) {
    sql += " OFFSET ?";
    args.emplace_back(*c.offset);
  }
  return sql;
}

}  // namespace query::detail
