// schema: the tables the application keeps, in the order the migration creates them.
//
// The list sits above the features because it names their records: db migrates whatever list it
// is given and knows no record of its own. A new table is one line here (its record's descriptor
// says the rest). "files" appears twice, from models::Files and debridlink::File: the migration
// handles it once, at the first place, with debridlink::File's columns.
#pragma once

#include <vector>

#include "db/db.h"

namespace schema {

// The eighteen record types' schemas (seventeen tables: users and files first, download_jobs
// and the login sessions last). Built once; safe to call from any thread.
const std::vector<db::TableSchema>& Tables();

}  // namespace schema
