#include "server/Schema.h"

namespace quorvel::server {

namespace {

// Each counter chains its own entries (chain_of names the chain, its row in counter_chains holds
// where it started and its head), so that counters never wait for one another to append. A
// counter's chain starts from history_head: the head of the one chain all counters shared in
// the first version, closed since (an empty text on a database made since).
const char* const kCounterChains = R"sql(
CREATE TABLE counter_chains (
  counter text PRIMARY KEY,
  start text NOT NULL,
  chain text NOT NULL
);
)sql";

// The first version's tables brought up to this one in place. Its entries keep their check
// values and form the closed shared chain (chain_of NULL); a first-version program, which
// would go on appending to that chain, can write no entry any more.
const char* const kFromVersion1 = R"sql(
ALTER TABLE history ADD COLUMN chain_of text;
ALTER TABLE history ADD CONSTRAINT history_chained_per_counter CHECK (chain_of IS NOT NULL) NOT VALID;
)sql";

// Texts are the values the local tables hold, as UTF-8: numbers stay texts in their stored form
// ("%.13g"), so that both stores compute the same results from the same values.
const char* const kCreate = R"sql(
CREATE TABLE quorvel_schema (version integer NOT NULL);
CREATE TABLE operators (
  id bigserial PRIMARY KEY,
  name text NOT NULL,
  password text NOT NULL,
  administrator boolean NOT NULL DEFAULT false
);
CREATE TABLE members (
  id bigserial PRIMARY KEY,
  card text NOT NULL UNIQUE,
  name text NOT NULL DEFAULT '',
  gender text NOT NULL DEFAULT '',
  phone text NOT NULL DEFAULT '',
  type text NOT NULL DEFAULT '',
  visits text NOT NULL DEFAULT '',
  balance text NOT NULL DEFAULT '',
  operator text NOT NULL DEFAULT '',
  points text NOT NULL DEFAULT '',
  sign_up text NOT NULL DEFAULT '',
  swipes text NOT NULL DEFAULT ''
);
CREATE INDEX members_name ON members (name);
CREATE INDEX members_phone ON members (phone);
CREATE TABLE member_blocks (
  block bigint PRIMARY KEY,
  n bigint NOT NULL
);
CREATE TABLE history (
  seq bigserial PRIMARY KEY,
  time text NOT NULL,
  operator text NOT NULL,
  card text NOT NULL,
  name text NOT NULL,
  kind text NOT NULL,
  amount text NOT NULL,
  visits_before text NOT NULL,
  visits_after text NOT NULL,
  balance_before text NOT NULL,
  balance_after text NOT NULL,
  points_before text NOT NULL,
  points_after text NOT NULL,
  changes text NOT NULL,
  chain text NOT NULL,
  counter text NOT NULL,
  chain_of text CONSTRAINT history_chained_per_counter CHECK (chain_of IS NOT NULL)
);
CREATE INDEX history_card ON history (card);
CREATE INDEX history_time ON history (time);
CREATE TABLE history_head (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  chain text NOT NULL
);
INSERT INTO history_head (chain) VALUES ('');
CREATE TABLE operations (
  op_id text PRIMARY KEY,
  counter text NOT NULL,
  done_at timestamptz NOT NULL DEFAULT now()
);
)sql";

const char* const kOwnTables[] = {"quorvel_schema", "operators",  "members",       "history",
                                  "history_head",   "operations", "member_blocks", "counter_chains"};

// Inside ensureSchema's transaction, under its lock: every counter starting meanwhile waits
// and then finds this version. Ends the transaction either way.
Failure migrateFromVersion1(const PgConnection& c, QString* detail) {
    for (const char* sql :
         {kFromVersion1, kCounterChains, "UPDATE quorvel_schema SET version = 2", "COMMIT"}) {
        if (PgResult r = c.execScript(sql); !r.ok()) {
            // Most often a role that does not own the tables: another counter may do it.
            if (detail)
                *detail = QStringLiteral("migration from schema version 1: ") + r.message();
            const Failure f = classifyResultFailure(r, c);
            c.exec("ROLLBACK");
            return f;
        }
    }
    return Failure::None;
}

} // namespace

Failure ensureSchema(const PgConnection& c, QString* detail) {
    auto fail = [&](const PgResult& r) {
        if (detail)
            *detail = r.message();
        return classifyResultFailure(r, c);
    };
    if (PgResult r = c.exec("BEGIN"); !r.ok())
        return fail(r);
    // Two counters starting on a new database at once: one creates, the other then finds.
    if (PgResult r = c.exec("SELECT pg_advisory_xact_lock(7153001)"); !r.ok())
        return fail(r);
    PgResult found = c.exec("SELECT to_regclass('quorvel_schema') IS NOT NULL");
    if (!found.ok())
        return fail(found);
    if (found.text(0, 0) == QLatin1String("t")) {
        PgResult v = c.exec("SELECT version FROM quorvel_schema");
        if (v.ok() && v.rows() == 1 && v.integer(0, 0) == 1)
            return migrateFromVersion1(c, detail);
        c.exec("ROLLBACK");
        if (!v.ok())
            return fail(v);
        if (v.rows() != 1 || v.integer(0, 0) != kSchemaVersion) {
            if (detail)
                *detail = QStringLiteral("schema version %1")
                              .arg(v.rows() == 1 ? v.text(0, 0) : QStringLiteral("?"));
            return Failure::SchemaMismatch;
        }
        return Failure::None;
    }
    // Tables of these names without the version row belong to something else.
    for (const char* name : kOwnTables) {
        PgResult other =
            c.exec("SELECT to_regclass($1) IS NOT NULL", Params().text(QString::fromLatin1(name)));
        if (!other.ok() || other.text(0, 0) == QLatin1String("t")) {
            c.exec("ROLLBACK");
            if (!other.ok())
                return fail(other);
            if (detail)
                *detail = QStringLiteral("table %1 exists without a version").arg(QLatin1String(name));
            return Failure::SchemaMismatch;
        }
    }
    for (const char* sql : {kCreate, kCounterChains}) {
        if (PgResult r = c.execScript(sql); !r.ok()) {
            const Failure f = fail(r);
            c.exec("ROLLBACK");
            return f;
        }
    }
    if (PgResult r =
            c.exec("INSERT INTO quorvel_schema (version) VALUES ($1)", Params().integer(kSchemaVersion));
        !r.ok()) {
        const Failure f = fail(r);
        c.exec("ROLLBACK");
        return f;
    }
    if (PgResult r = c.exec("COMMIT"); !r.ok())
        return fail(r);
    return Failure::None;
}

} // namespace quorvel::server
