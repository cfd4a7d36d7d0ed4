#pragma once
// The tables the program keeps on a database server, created on first use. The version row
// lets a later program recognise and migrate what an earlier one made.
#include "server/Pg.h"

namespace quorvel::server {

inline constexpr int kSchemaVersion = 2;

// The history's columns in the order of an entry's values.
inline constexpr char kEntryColumns[] =
    "time, operator, card, name, kind, amount, visits_before, visits_after, "
    "balance_before, balance_after, points_before, points_after, changes";

// Creates the tables in an empty database, or checks that the database holds this version's;
// the first version's tables are brought up to this one in place, their history kept.
// SchemaMismatch for another version's tables or for tables of something else under the same
// names; nothing is changed then.
Failure ensureSchema(const PgConnection& connection, QString* detail = nullptr);

} // namespace quorvel::server
